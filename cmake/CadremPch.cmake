# Compile time. Most of the sanitizer build's compile time went to test files (gtest, gmock and
# the core vocabulary parsed again in each, then generated at -O1 with ASan and UBSan) and to the
# few Beast/Asio translation units.
# - Every test executable (one that links gtest or gmock) compiles at -O0 (its code is glue around
#   the libraries under test, which keep their optimisation) and reuses one precompiled header of
#   gtest, gmock and core's vocabulary.
# - cadrem_beast_pch(<target> <source>...) gives the named Beast/Asio sources of a target one
#   precompiled header of Boost.Asio and Beast, shared by every target that asks; the target's
#   other sources do without it. Those sources are network glue whose time goes to generating
#   Beast's composed operations: they compile at -O1 (-O2 doubled it), and under the address and
#   undefined-behaviour sanitizers at -O0 (-O1 took 2.2 times as long, over two minutes each).
# GCC refuses a precompiled header built with other options (-Winvalid-pch is an error here), so
# each holder below is built with exactly the options of its users.

if(CADREM_SANITIZE)
  set(CADREM_BEAST_OPT -O0)
else()
  set(CADREM_BEAST_OPT -O1)
endif()

# cadrem_asio_user(<target>): g++ warns that ThreadSanitizer does not model the fences inside
# Asio, so every target that compiles Asio (each of cadrem_beast_pch, and the tests with a
# Beast client of their own) builds without that warning. A target not configured is skipped.
function(cadrem_asio_user target)
  if(CADREM_TSAN AND TARGET ${target})
    target_compile_options(${target} PRIVATE -Wno-tsan)
  endif()
endfunction()

function(cadrem_beast_pch target)
  cadrem_asio_user(${target})
  if(CADREM_FUZZ)
    return()
  endif()
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS ${CADREM_BEAST_OPT})
  # A batch would take the header into the other sources too, at another optimisation level.
  set_property(TARGET ${target} PROPERTY UNITY_BUILD OFF)
  get_target_property(sources ${target} SOURCES)
  foreach(s IN LISTS sources)
    if(NOT s IN_LIST ARGN)
      set_source_files_properties(${s} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY CADREM_BEAST_PCH_USERS ${target})
endfunction()

# Called once at the end of the top-level CMakeLists.txt, when every target exists.
function(cadrem_precompiled_headers)
  if(CADREM_FUZZ)
    return()
  endif()
  get_property(beast_users GLOBAL PROPERTY CADREM_BEAST_PCH_USERS)
  if(beast_users)
    file(WRITE ${PROJECT_BINARY_DIR}/pch/beast.cpp "")
    add_library(cadrem_beast_pch STATIC ${PROJECT_BINARY_DIR}/pch/beast.cpp)
    target_link_libraries(cadrem_beast_pch PRIVATE Boost::headers OpenSSL::SSL
                          cadrem_sanitize cadrem_warnings)
    target_compile_options(cadrem_beast_pch PRIVATE ${CADREM_BEAST_OPT})
    cadrem_asio_user(cadrem_beast_pch)
    target_precompile_headers(cadrem_beast_pch PRIVATE <boost/asio.hpp> <boost/asio/ssl.hpp>
                              <boost/beast/core.hpp> <boost/beast/http.hpp>
                              <boost/beast/ssl.hpp> <boost/beast/websocket.hpp>)
    # -pthread defines a macro the header sees, and some users have it from their packages.
    target_compile_options(cadrem_beast_pch PRIVATE -pthread)
    foreach(t IN LISTS beast_users)
      set_property(TARGET ${t} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM cadrem_beast_pch)
      target_compile_options(${t} PRIVATE -pthread)
    endforeach()
  endif()

  if(NOT CADREM_TESTS)
    return()
  endif()
  _cadrem_collect_targets(all ${PROJECT_SOURCE_DIR})
  set(tests "")
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    foreach(g GTest::gtest GTest::gtest_main GTest::gmock GTest::gmock_main)
      if(g IN_LIST links)
        list(APPEND tests ${t})
        break()
      endif()
    endforeach()
  endforeach()
  if(NOT tests)
    return()
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/pch/test.cpp "")
  add_executable(cadrem_test_pch ${PROJECT_BINARY_DIR}/pch/test.cpp)
  target_link_libraries(cadrem_test_pch PRIVATE cadrem_core GTest::gmock GTest::gtest_main
                        cadrem_sanitize cadrem_warnings)
  set(s ${PROJECT_SOURCE_DIR}/src/core)
  target_precompile_headers(cadrem_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>
    ${s}/bytes.h ${s}/clock.h ${s}/context.h ${s}/error.h ${s}/queue.h ${s}/secret_bytes.h
    ${s}/steady_clock.h ${s}/task_group.h ${s}/testing.h)
  # -pthread: some packages' pkg-config flags carry it, and it defines a macro the header sees.
  foreach(t IN LISTS tests ITEMS cadrem_test_pch)
    target_compile_options(${t} PRIVATE -O0 -pthread)
  endforeach()
  foreach(t IN LISTS tests)
    set_property(TARGET ${t} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM cadrem_test_pch)
    # Test files compile in batches too (CADREM_UNITY).
    cadrem_unity(${t})
  endforeach()
endfunction()
