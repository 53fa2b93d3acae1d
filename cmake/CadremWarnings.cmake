add_library(cadrem_warnings INTERFACE)
target_compile_options(cadrem_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
# g++ 12's inlining of std::string, std::vector and std::copy at -O2 and above gives false
# -Wrestrict, -Wstringop-* and -Warray-bounds reports inside the standard library; they stay
# warnings, not errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(cadrem_warnings INTERFACE -Wno-error=restrict -Wno-error=stringop-overread
                         -Wno-error=stringop-overflow -Wno-error=array-bounds)
  # Optimised, it also reports moves of an optional vector as maybe-uninitialized (seen at -O2
  # and -O3, with and without sanitizers), so every optimised configuration keeps it a warning.
  target_compile_options(cadrem_warnings INTERFACE
    $<$<OR:$<CONFIG:Release,RelWithDebInfo,MinSizeRel>,$<BOOL:${CADREM_TSAN}>>:-Wno-error=maybe-uninitialized>)
endif()

add_library(cadrem_sanitize INTERFACE)
if(CADREM_SANITIZE)
  target_compile_options(cadrem_sanitize INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                         -fno-omit-frame-pointer)
  target_link_options(cadrem_sanitize INTERFACE -fsanitize=address,undefined)
  # The sanitizers' check descriptors are mostly pointers: in a position-independent executable
  # each needs a load-time relocation, which doubled the size of the larger test binaries and
  # filled a CI machine's disk. Tests gain nothing from address randomisation.
  # Their own code then need not be position-independent either (a tenth of a test file's time).
  target_link_options(cadrem_sanitize INTERFACE
                      $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  target_compile_options(cadrem_sanitize INTERFACE
                         $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-fno-pie>)
endif()
if(CADREM_SANITIZE OR CADREM_TSAN)
  # Compressed debug sections keep traces symbolised at a third of the size.
  target_link_options(cadrem_sanitize INTERFACE -Wl,--compress-debug-sections=zlib)
endif()
if(CADREM_TSAN)
  target_compile_options(cadrem_sanitize INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(cadrem_sanitize INTERFACE -fsanitize=thread)
endif()
