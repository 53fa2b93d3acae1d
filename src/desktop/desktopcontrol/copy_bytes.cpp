// desktop-copy.json, assembled into the program at build time. A compiler cache sees the
// .incbin and compiles this file afresh every time, so the texts are never stale.
#include <cstddef>
#include <string_view>

__asm__(
    ".section .rodata.cadrem_desktop_copy,\"a\",@progbits\n"
    ".globl cadrem_desktop_copy_begin\n"
    ".hidden cadrem_desktop_copy_begin\n"
    "cadrem_desktop_copy_begin:\n"
    ".incbin \"" CADREM_DESKTOP_COPY_PATH
    "\"\n"
    ".globl cadrem_desktop_copy_end\n"
    ".hidden cadrem_desktop_copy_end\n"
    "cadrem_desktop_copy_end:\n"
    ".previous\n");

extern "C" const char cadrem_desktop_copy_begin[];
extern "C" const char cadrem_desktop_copy_end[];

namespace cadrem::desktopcontrol {

std::string_view desktop_copy_json() {
  return std::string_view(cadrem_desktop_copy_begin,
                          size_t(cadrem_desktop_copy_end - cadrem_desktop_copy_begin));
}

}  // namespace cadrem::desktopcontrol
