// The pairing inputs that come from a peer, a link or a camera: the invitation courier's parts and
// their joining (messages as a peer's channel hands them over), the joiner's pairing link, the
// typed pairing words, and the QR frames' joining (texts and a zip of images). The first input
// byte picks the decoder and its setting; what it accepts must keep the rules its encoder keeps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/frame_transport.h"
#include "core/queue.h"
#include "orchestration/desktoppairing/link.h"
#include "orchestration/invitationcourier/courier.h"
#include "pairing/pairingcode/internal.h"
#include "pairing/pairingcode/pairingcode.h"
#include "pairing/shortpairing/words.h"
#include "peer/rendezvous/url.h"

// The QR symbols themselves are ZXing's, a library built against libstdc++; images here never
// decode, which leaves the zip reading and the frames' joining.
namespace cadrem::pairingcode::internal {
Result<Bytes> symbol_png(std::string_view) { return fail("FUZZ_NO_QR"); }
Result<std::string> decode_image(ByteView) { return fail("FUZZ_NO_QR"); }
}  // namespace cadrem::pairingcode::internal

namespace {

using namespace cadrem;

void check(bool ok) {
  if (!ok) std::abort();
}

// The peer's messages, all queued before the courier reads; the channel then ends.
class Channel final : public MessageChannel {
 public:
  Channel() : queue_(16) {}
  Status send(const Context&, ByteView) override { return ok(); }
  Queue<SecretBytes>& incoming() override { return queue_; }
  Status close() override {
    queue_.close();
    return ok();
  }

 private:
  Queue<SecretBytes> queue_;
};

// Two-byte big-endian lengths, each followed by that many bytes; a short tail is the last one.
std::vector<std::string_view> split(std::string_view in) {
  std::vector<std::string_view> out;
  while (in.size() >= 2) {
    size_t n = (static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]);
    in.remove_prefix(2);
    n = std::min(n, in.size());
    out.push_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  return out;
}

void courier(unsigned setting, std::string_view input) {
  namespace ic = invitationcourier;
  auto channel = std::make_shared<Channel>();
  size_t queued = 0;
  for (std::string_view m : split(input)) {
    if (queued++ == 16) break;
    check(channel->incoming().try_push(SecretBytes(as_bytes(m))));
  }
  channel->incoming().close();
  auto c = ic::Courier::create(channel, ic::kRoutes[setting % std::size(ic::kRoutes)]);
  check(c.has_value());
  auto text = (*c)->receive(Context::background());
  if (!text) {
    const Error& e = text.error();
    check(e.is(ic::kErrEnvelopeInvalid) || e.is(ic::kErrEof));
    return;
  }
  check(!text->empty() && text->size() <= ic::kMaxTextChars);
  for (unsigned char ch : text->chars()) check(ic::is_invitation_char(ch));
  check(!(*c)->receive(Context::background()));
}

void join_link(unsigned setting, std::string_view input) {
  namespace dp = desktoppairing;
  static const char* kOrigins[] = {"https://cadrem.example", "http://127.0.0.1:8080"};
  static const dp::Mode kModes[] = {dp::Mode::kSsh, dp::Mode::kTunnel, dp::Mode::kCollaboration,
                                    dp::Mode::kScreen, dp::Mode::kRemote};
  auto origin = rendezvous::parse_url(kOrigins[setting & 1]);
  check(origin.has_value());
  const dp::Mode mode = kModes[(setting >> 1) % 5];
  auto link = rendezvous::parse_url(input);
  if (!link) return;
  auto joined = dp::parse_join_link(*link, *origin, mode);
  if (!joined) return;
  check(link->scheme == origin->scheme && link->authority() == origin->authority());
  check(!link->userinfo);
  check(link->path == dp::mode_path(mode));
  check(link->fragment && link->fragment->starts_with(dp::kFragmentPrefix));
  check(!joined->secret.empty());
}

void words(std::string_view input) {
  namespace sp = shortpairing;
  if (auto n = sp::normalize_words(input)) {
    auto again = sp::normalize_words(*n);
    check(again && *again == *n);
    (void)sp::locator_secret(input);
    (void)sp::exchange_key(*n);
  }
  (void)sp::normalized(input);
  (void)sp::id_valid(input);
  (void)sp::code_valid(input);
  for (long n : {-1L, 16L, 32L}) {
    if (auto b = sp::decode(input, n)) {
      check(n < 0 || b->size() == static_cast<size_t>(n));
      auto back = sp::decode(sp::encode(*b), n);
      check(back && *back == *b);
    }
  }
}

void frames(std::string_view input) {
  std::vector<std::string> texts;
  while (!input.empty() && texts.size() <= pairingcode::kMaxFrames) {
    size_t nl = input.find('\n');
    texts.emplace_back(input.substr(0, nl));
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  auto value = pairingcode::join_frames(texts);
  if (!value) return;
  check(!value->empty() && value->size() <= pairingcode::kMaxValue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const unsigned setting = data[0] >> 3;
  switch (data[0] & 7) {
    case 0: courier(setting, input); break;
    case 1: join_link(setting, input); break;
    case 2: words(input); break;
    case 3: frames(input); break;
    case 4: (void)pairingcode::decode(as_bytes(input)); break;
    default: break;
  }
  return 0;
}
