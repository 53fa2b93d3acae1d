# cadrem_package(<name> SOURCES ... [DEPS ...] [TEST_SOURCES ...] [TEST_DEPS ...] [LABEL <label>]
#                [FUZZ])
# One static library per package, namespace cadrem::<name>, tests beside it labelled with the package.
#
# Fuzzing: a package whose code decodes outside input says FUZZ. The fuzz build (CADREM_FUZZ,
# clang and libc++) configures only the folders whose CMakeLists.txt holds such a package, makes
# only the FUZZ packages there, and builds the harnesses of fuzz/, each naming the codecs it links:
# cadrem_fuzzer(<harness> cadrem::<codec> ...). A fuzzable package's DEPS are fuzzable packages
# or outside libraries that need no running service. Where a codec lives beside heavy code (the
# WebRTC stack, the database, the capture path), the codec is a package of its own that says FUZZ
# (rtc_codec, chat_codec, screenvideo beside screenvideo_capture), declared first, and the rest of
# the folder follows an `if(CADREM_FUZZ) return() endif()`.
#
# Layering: a package's files may include the headers of the packages its DEPS reach (its tests
# also those of TEST_DEPS), never others. The `layering` test (cmake/CheckLayering.cmake) reads
# what every cadrem_package() call declared and fails on an include outside it.
function(cadrem_package name)
  cmake_parse_arguments(P "FUZZ" "LABEL" "SOURCES;DEPS;TEST_SOURCES;TEST_DEPS" ${ARGN})
  if(CADREM_FUZZ AND NOT P_FUZZ)
    return()
  endif()
  if(NOT P_LABEL)
    set(P_LABEL ${name})
  endif()
  add_library(cadrem_${name} STATIC ${P_SOURCES})
  add_library(cadrem::${name} ALIAS cadrem_${name})
  target_include_directories(cadrem_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(cadrem_${name} PUBLIC ${P_DEPS} cadrem_sanitize PRIVATE cadrem_warnings)
  _cadrem_record(${name} "${CMAKE_CURRENT_SOURCE_DIR}" "${P_SOURCES}" "${P_DEPS}"
                 "${P_TEST_SOURCES}" "${P_TEST_DEPS}")
  if(P_TEST_SOURCES AND CADREM_TESTS AND NOT CADREM_FUZZ)
    add_executable(${name}_test ${P_TEST_SOURCES})
    target_link_libraries(${name}_test PRIVATE cadrem_${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main
                          cadrem_warnings)
    gtest_discover_tests(${name}_test PROPERTIES LABELS ${P_LABEL} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# What the layering check needs of one package: its folder, its files and its dependencies.
function(_cadrem_record name dir sources deps test_sources test_deps)
  set(abs "")
  foreach(s IN LISTS sources)
    get_filename_component(a "${s}" ABSOLUTE BASE_DIR "${dir}")
    list(APPEND abs "${a}")
  endforeach()
  set(test_abs "")
  foreach(s IN LISTS test_sources)
    get_filename_component(a "${s}" ABSOLUTE BASE_DIR "${dir}")
    list(APPEND test_abs "${a}")
  endforeach()
  string(CONCAT entry "list(APPEND PKGS ${name})\n" "set(PKG_${name}_DIR \"${dir}\")\n"
         "set(PKG_${name}_SOURCES \"${abs}\")\n" "set(PKG_${name}_DEPS \"${deps}\")\n"
         "set(PKG_${name}_TEST_SOURCES \"${test_abs}\")\n"
         "set(PKG_${name}_TEST_DEPS \"${test_deps}\")\n")
  set_property(GLOBAL APPEND_STRING PROPERTY CADREM_LAYERING_MANIFEST "${entry}")
endfunction()

# Called once at the end of the top-level CMakeLists.txt: writes the manifest and adds the test.
function(cadrem_layering_check)
  if(NOT CADREM_TESTS OR CADREM_FUZZ)
    return()
  endif()
  get_property(manifest GLOBAL PROPERTY CADREM_LAYERING_MANIFEST)
  file(WRITE ${PROJECT_BINARY_DIR}/layering_manifest.cmake "${manifest}")
  add_test(NAME layering
           COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/layering_manifest.cmake
                   -DSRC_ROOT=${PROJECT_SOURCE_DIR}/src -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayering.cmake)
  set_tests_properties(layering PROPERTIES LABELS layering)
endfunction()
