add_library(cadrem_warnings INTERFACE)
target_compile_options(cadrem_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)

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
