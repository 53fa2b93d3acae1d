# The embedded page (web/): type check and one offline bundle, the output compiled into
# cadrem::webassets; the desktop texts alone into cadrem::desktopcopy (no Node needed).
# Without Node and npm the page targets are left out, so the service still builds; the desktop
# program, which links the page, then cannot be built.
set(_web ${PROJECT_SOURCE_DIR}/web)
set(_web_out ${PROJECT_BINARY_DIR}/web)

add_custom_command(
  OUTPUT ${_web_out}/desktopcopy_data.cpp
  COMMAND ${CMAKE_COMMAND} -DOUT=${_web_out}/desktopcopy_data.cpp -DROOT=${_web}/src/i18n
          -DFILES=desktop-copy.json -DNAMESPACE=webassets -DFUNCTION=find_copy_file
          -DHEADER=webassets/embedded.h -P ${PROJECT_SOURCE_DIR}/cmake/CadremEmbed.cmake
  DEPENDS ${_web}/src/i18n/desktop-copy.json ${PROJECT_SOURCE_DIR}/cmake/CadremEmbed.cmake
  COMMENT "Embedding the desktop texts")
add_library(cadrem_desktopcopy STATIC ${_web}/assets/desktopcopy.cpp ${_web_out}/desktopcopy_data.cpp)
add_library(cadrem::desktopcopy ALIAS cadrem_desktopcopy)
target_include_directories(cadrem_desktopcopy PUBLIC ${_web}/include)
target_link_libraries(cadrem_desktopcopy PUBLIC cadrem_sanitize PRIVATE cadrem_warnings)

find_program(CADREM_NODE node)
find_program(CADREM_NPX npx)
if(NOT CADREM_NODE OR NOT CADREM_NPX)
  message(STATUS "Node.js not found: the page (cadrem::webassets) and its tests are not built")
  return()
endif()
if(NOT EXISTS ${_web}/node_modules/.package-lock.json)
  message(WARNING "web/node_modules is missing: run scripts/setup.sh (npm ci in web/) before building the page")
endif()

file(GLOB_RECURSE _web_sources CONFIGURE_DEPENDS ${_web}/src/*)
set(_web_dist ${_web_out}/dist)
add_custom_command(
  OUTPUT ${_web_out}/page.stamp
  COMMAND ${CADREM_NPX} --no-install tsc --noEmit -p ${_web}/tsconfig.json
  COMMAND ${CMAKE_COMMAND} -E env CADREM_WEB_OUT=${_web_dist} ${CADREM_NPX} --no-install vite build
          --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${_web_out}/page.stamp
  WORKING_DIRECTORY ${_web}
  DEPENDS ${_web_sources} ${_web}/index.html ${_web}/package-lock.json ${_web}/tsconfig.json
          ${_web}/vite.config.ts
  COMMENT "Type-checking and bundling the page"
  VERBATIM)
add_custom_command(
  OUTPUT ${_web_out}/webassets_data.cpp
  COMMAND ${CMAKE_COMMAND} -DOUT=${_web_out}/webassets_data.cpp -DROOT=${_web_dist} -DNAMESPACE=webassets
          -DFUNCTION=find_page_file -DHEADER=webassets/embedded.h -P ${PROJECT_SOURCE_DIR}/cmake/CadremEmbed.cmake
  DEPENDS ${_web_out}/page.stamp ${PROJECT_SOURCE_DIR}/cmake/CadremEmbed.cmake
  COMMENT "Embedding the page")
if(CADREM_TESTS)
  # the page tests need the bundle even when nothing that links it is built
  add_custom_target(cadrem_page ALL DEPENDS ${_web_out}/page.stamp)
else()
  add_custom_target(cadrem_page DEPENDS ${_web_out}/page.stamp)
endif()
add_library(cadrem_webassets STATIC ${_web}/assets/webassets.cpp ${_web_out}/webassets_data.cpp)
add_library(cadrem::webassets ALIAS cadrem_webassets)
target_include_directories(cadrem_webassets PUBLIC ${_web}/include)
target_link_libraries(cadrem_webassets PUBLIC cadrem_sanitize PRIVATE cadrem_warnings)

if(NOT CADREM_TESTS)
  return()
endif()
add_executable(webassets_test ${_web}/assets/webassets_test.cpp)
target_link_libraries(webassets_test PRIVATE cadrem_webassets cadrem_desktopcopy GTest::gtest_main cadrem_warnings)
gtest_discover_tests(webassets_test PROPERTIES LABELS page DISCOVERY_TIMEOUT 60)

# The settings page and the diagnostic views, mounted one at a time by a harness page that the
# test bundles itself.
add_test(NAME page_settings_chromium COMMAND ${CADREM_NODE} ${_web}/tests/browser/settings.browser.mjs
         WORKING_DIRECTORY ${_web})
set_tests_properties(page_settings_chromium PROPERTIES LABELS page TIMEOUT 300 RESOURCE_LOCK chromium
  ENVIRONMENT "CADREM_TEST_ARTIFACTS=${CADREM_TEST_ARTIFACTS}")

# Every page test runs against the one bundle built above.
add_test(NAME page_vitest COMMAND ${CADREM_NPX} --no-install vitest run WORKING_DIRECTORY ${_web})
add_test(NAME page_chromium COMMAND ${CADREM_NODE} ${_web}/tests/browser/page.browser.mjs WORKING_DIRECTORY ${_web})
add_test(NAME page_feature_chromium COMMAND ${CADREM_NODE} ${_web}/tests/browser/feature.browser.mjs
         WORKING_DIRECTORY ${_web})
set_tests_properties(page_vitest page_chromium page_feature_chromium PROPERTIES LABELS page TIMEOUT 300
  ENVIRONMENT "CADREM_WEB_DIST=${_web_dist};CADREM_TEST_ARTIFACTS=${CADREM_TEST_ARTIFACTS}")
# a dozen browser contexts and a second browser for the camera: slower on a loaded machine
set_tests_properties(page_feature_chromium PROPERTIES TIMEOUT 600)
# One browser at a time: on two cores two of them starve each other's timers.
set_tests_properties(page_chromium page_feature_chromium PROPERTIES RESOURCE_LOCK chromium)
# The session views alone on a test-only harness page that the test bundles itself.
add_test(NAME page_views COMMAND ${CADREM_NODE} ${_web}/tests/browser/views.browser.mjs WORKING_DIRECTORY ${_web})
set_tests_properties(page_views PROPERTIES LABELS page TIMEOUT 300 RESOURCE_LOCK chromium
  ENVIRONMENT "CADREM_TEST_ARTIFACTS=${CADREM_TEST_ARTIFACTS}")
# The chat page and the file transfer dialog on a test-only harness page that the test bundles.
add_test(NAME page_chat COMMAND ${CADREM_NODE} ${_web}/tests/browser/chat.browser.mjs WORKING_DIRECTORY ${_web})
set_tests_properties(page_chat PROPERTIES LABELS page TIMEOUT 300 RESOURCE_LOCK chromium
  ENVIRONMENT "CADREM_TEST_ARTIFACTS=${CADREM_TEST_ARTIFACTS}")
