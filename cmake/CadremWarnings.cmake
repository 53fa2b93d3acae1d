add_library(cadrem_warnings INTERFACE)
target_compile_options(cadrem_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
# g++ 12's -O3 inlining of std::string and std::copy gives false -Wrestrict and
# -Wstringop-overread reports (GCC PR 105651, 106199); they stay warnings in the optimised build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(cadrem_warnings INTERFACE
    $<$<CONFIG:Release>:-Wno-error=restrict;-Wno-error=stringop-overread;-Wno-error=stringop-overflow>)
endif()

add_library(cadrem_sanitize INTERFACE)
if(CADREM_SANITIZE)
  target_compile_options(cadrem_sanitize INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                         -fno-omit-frame-pointer)
  target_link_options(cadrem_sanitize INTERFACE -fsanitize=address,undefined)
endif()
if(CADREM_TSAN)
  target_compile_options(cadrem_sanitize INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(cadrem_sanitize INTERFACE -fsanitize=thread)
endif()
