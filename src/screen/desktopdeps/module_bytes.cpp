// The capture module's bytes, assembled into the program at build time. A compiler cache sees
// the .incbin and compiles this file afresh every time, so the bytes are never stale.
#include <cstdint>

#include "core/bytes.h"
#include "screen/desktopdeps/capture_library.h"

__asm__(
    ".section .rodata.cadrem_capture_module,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl cadrem_capture_module_begin\n"
    ".hidden cadrem_capture_module_begin\n"
    "cadrem_capture_module_begin:\n"
    ".incbin \"" CADREM_CAPTURE_MODULE_PATH
    "\"\n"
    ".globl cadrem_capture_module_end\n"
    ".hidden cadrem_capture_module_end\n"
    "cadrem_capture_module_end:\n"
    ".previous\n");

extern "C" const uint8_t cadrem_capture_module_begin[];
extern "C" const uint8_t cadrem_capture_module_end[];

namespace cadrem::desktopdeps {

ByteView module_bytes() {
  return ByteView(cadrem_capture_module_begin,
                  size_t(cadrem_capture_module_end - cadrem_capture_module_begin));
}

}  // namespace cadrem::desktopdeps
