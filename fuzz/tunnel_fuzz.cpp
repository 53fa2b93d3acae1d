// Feeds one input to the tunnel's readers of peer input: the invitation and answer tokens, the
// records that arrive on the control channel after the grant, the stream records, and the
// option and endpoint texts. The first byte picks the reader. Whatever a token reader accepts
// must encode and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "terminal/tunnel/options.h"
#include "terminal/tunnel/post_grant.h"
#include "terminal/tunnel/stream_record.h"
#include "terminal/tunnel/tokens.h"

namespace {

using namespace cadrem;
using namespace cadrem::tunnel;

const WallTime kNow = WallTime(std::chrono::milliseconds(1'700'000'000'000));

std::vector<std::string> split_args(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  const std::string_view text = as_chars(input);
  switch (data[0] % 6) {
    case 0: {
      auto d = decode_invitation(text, kNow);
      if (d) {
        auto again = encode_invitation(d->secret.view(), d->invitation);
        if (!again) std::abort();
        auto back = decode_invitation(*again, kNow);
        if (!back || back->invitation.resource != d->invitation.resource ||
            back->invitation.expires_at_unix_ms != d->invitation.expires_at_unix_ms)
          std::abort();
      }
      break;
    }
    case 1: {
      auto e = decode_answer(text);
      if (e) {
        auto again = encode_answer(*e);
        if (!again) std::abort();
        auto back = decode_answer(*again);
        if (!back || back->iv != e->iv || back->ciphertext != e->ciphertext) std::abort();
      }
      break;
    }
    case 2:
      (void)decode_post_grant_control(input);
      break;
    case 3: {
      auto r = unmarshal_stream_record(input);
      if (r && r->kind == kRecordData && r->data.size() + 1 != input.size()) std::abort();
      break;
    }
    case 4: {
      auto d = parse_exact_endpoint(text);
      if (d) {
        auto again = parse_exact_endpoint(format_endpoint(*d));
        if (!again || *again != *d) std::abort();
      }
      break;
    }
    default: {
      auto args = split_args(text);
      (void)parse_provide_options(args, kFeatureTcp);
      (void)parse_join_options(args);
      break;
    }
  }
  return 0;
}
