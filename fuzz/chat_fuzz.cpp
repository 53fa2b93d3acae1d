// Feeds one input to the chat wire's packet reader, as a frame body from a peer. Whatever it
// accepts must write and read back to the same bytes; the records' rules never throw or crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "chat/chat/model.h"
#include "chat/chat/text.h"
#include "chat/chat/wire.h"
#include "core/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cadrem;
  using namespace cadrem::chat;
  const ByteView input(data, size);
  auto p = decode_packet(input);
  if (p) {
    const Bytes once = encode_packet(*p);
    auto again = decode_packet(once);
    if (!again || encode_packet(*again) != once) std::abort();
    if (p->manifest) {
      (void)p->manifest->valid();
      (void)p->manifest->hash();
      if (p->message) (void)p->message->valid(*p->manifest);
    }
    if (p->member) (void)valid_member(*p->member);
    if (p->profile) (void)p->profile->valid();
  }
  (void)normalize_nickname(as_chars(input));
  (void)trim_unicode_space(as_chars(input));
  return 0;
}
