/*
 * Seals messages into frames and opens arriving ones for a two-party channel whose keys come from
 * a shared secret, the stream's binding and the direction. Construction validates its inputs,
 * derives one key per direction, draws a salt and starts the receive task. A send holds a
 * one-token slot from taking its counter until the transport returns, while the receive task
 * checks, opens and queues frames in turn. Both paths share the closed flag and the salts under
 * one mutex. Whichever ending comes first stores its error, sets the done event and cancels the
 * receive context, after which the task closes the incoming queue.
 */
#include "records/streamcrypto/streamcrypto.h"

#include <utility>

#include "core/ignore.h"
#include "records/keycontext/keycontext.h"

namespace cadrem::streamcrypto {
namespace {

constexpr std::string_view kKeyLabel = "CadremX7StreamCryptoAES256GCM-v1";
constexpr std::string_view kKeySalt = "BrackenFjordLoomTwigHarbor-Q8zm-wevlt3up";
static_assert(kKeyLabel.size() == 32 && kKeySalt.size() == 40);
constexpr uint8_t kVersion = 0x01;
constexpr size_t kMinFrame = kHeaderSize + crypto::kGcmTagSize;  // an empty plaintext, refused

Result<Bytes> stream_context(const Binding& b, uint32_t direction) {
  return keycontext::marshal({.scope = keycontext::kScopeStream,
                              .generation = b.generation,
                              .feature = b.feature,
                              .grant_id = b.grant_id,
                              .stream_id = b.stream_id,
                              .track_id = {},
                              .direction = direction,
                              .key_epoch = 0});
}

Status validate_binding(const Binding& b) {
  if (b.grant_id.size() != 16 || b.stream_id.size() != 16) return fail(kErrBindingInvalid);
  CADREM_TRY(featurecap::require_profile(b.feature));
  // A trial encoding whose result is discarded: a binding that cannot be encoded is refused here
  // with its own error, before any key is derived.
  CADREM_TRY(stream_context(b, keycontext::kDirectionInitiator));
  return ok();
}

// key = HKDF-SHA-256(secret, salt, label || 0x00 || stream context), 32 bytes.
Result<crypto::AesGcm> derive_aead(ByteView secret, const Binding& b, uint32_t direction) {
  CADREM_ASSIGN(Bytes context, stream_context(b, direction));
  WipeOnExit wipe_context(context);
  SecretBytes info;
  info.reserve(kKeyLabel.size() + 1 + context.size());
  info.append(as_bytes(kKeyLabel));
  info.push_back(0x00);
  info.append(context);
  auto key = crypto::hkdf_sha256(secret, as_bytes(kKeySalt), info, crypto::kGcmKeySize);
  if (!key) return fail_wrap(kErrKeyDerivationFailed, key.error());
  auto aead = crypto::AesGcm::create(*key);
  if (!aead) return fail_wrap(kErrCipherInitFailed, aead.error());
  return std::move(*aead);
}

// Reads header bytes 6 to 13 as a big-endian number, so an ending of 0x01 0x2C after zeros gives
// 300. The frame must hold a full header, which handle_frame checks first.
uint64_t read_counter(ByteView frame) {
  uint64_t c = 0;
  for (size_t i = 6; i < kHeaderSize; ++i) c = (c << 8) | frame[i];
  return c;
}

}  // namespace

Result<std::unique_ptr<Channel>> new_channel(std::shared_ptr<FrameTransport> transport,
                                             const Options& options, EntropySource* entropy) {
  if (!transport) {
    return fail(kErrTransportInvalid);
  }
  if (options.secret.size() != kSecretSize) return fail(kErrSecretInvalid);
  if (entropy == nullptr) return fail(kErrEntropyFailed);
  uint32_t own;
  if (options.role == kRoleInitiator) {
    own = keycontext::kDirectionInitiator;
  } else if (options.role == kRoleResponder) {
    own = keycontext::kDirectionJoiner;
  } else {
    return fail(kErrRoleInvalid);
  }
  CADREM_TRY(validate_binding(options.binding));
  // The directions are 1 and 2, so 3 - 1 gives 2 and 3 - 2 gives 1.
  const uint32_t peer = 3 - own;
  CADREM_ASSIGN(crypto::AesGcm outgoing, derive_aead(options.secret, options.binding, own));
  CADREM_ASSIGN(crypto::AesGcm incoming, derive_aead(options.secret, options.binding, peer));
  // The keys depend only on secret, binding and direction, and counters start at 0. Without a
  // fresh salt, a second channel over the same inputs would repeat nonces under the same key.
  std::array<uint8_t, 4> salt{};
  if (auto r = entropy->read(salt); !r) {
    return fail(Error(kErrEntropyFailed, r.error().text()));
  }
  auto channel =
      std::unique_ptr<Channel>(new Channel(std::move(transport), std::move(outgoing),
                                           std::move(incoming), static_cast<uint8_t>(own), salt));
  // The task starts only once the object is complete. Its raw pointer stays valid because the
  // destructor joins the task before the members go.
  Channel* c = channel.get();
  c->tasks_.spawn([c] { c->receive_loop(); });
  return channel;
}

Result<std::unique_ptr<Channel>> open(std::shared_ptr<FrameTransport> transport, ByteView secret,
                                      const Binding& binding, std::string_view role,
                                      EntropySource* entropy) {
  return new_channel(std::move(transport),
                     Options{.secret = secret, .binding = binding, .role = std::string(role)},
                     entropy);
}

Channel::Channel(std::shared_ptr<FrameTransport> transport, crypto::AesGcm outgoing,
                 crypto::AesGcm incoming, uint8_t outgoing_direction,
                 std::array<uint8_t, 4> outgoing_salt)
    : transport_(std::move(transport)),
      outgoing_aead_(std::move(outgoing)),
      incoming_aead_(std::move(incoming)),
      outgoing_direction_(outgoing_direction),
      incoming_direction_(static_cast<uint8_t>(3 - outgoing_direction)),
      outgoing_salt_(outgoing_salt) {
  // The token marks the slot as free; without it the first send would find nothing to take.
  send_slot_.try_push(0);
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  receive_ctx_ = std::move(ctx);
  stop_receive_ = std::move(cancel);
}

Channel::~Channel() {
  // Closing first cancels the context the receive task waits on; joining first could wait without
  // end.
  close();
  tasks_.join();
}

void Channel::close() { terminate(kErrClosed); }

std::optional<Error> Channel::err() const {
  std::lock_guard lock(state_);
  return term_err_;
}

void Channel::terminate(std::string_view code) {
  {
    // send and accept_inbound test closed_ under this same lock before they touch a salt, so
    // neither works with a wiped one.
    std::lock_guard lock(state_);
    if (closed_) return;
    closed_ = true;
    term_err_ = Error(code);
    secure_wipe(outgoing_salt_);
    secure_wipe(inbound_salt_);
    seen_inbound_ = {};
  }
  // Set after the error is stored, so whoever wakes on it finds err() filled, and before the
  // cancel, so that receive_loop sees it when a cancelled push returns.
  done_.set();
  stop_receive_();
}

Status Channel::send(const Context& ctx, ByteView plaintext) {
  if (plaintext.empty() || plaintext.size() > kMaxPlaintext) return fail(kErrPlaintextSize);
  SecretBytes copy(plaintext);

  // The slot is held until the transport has the frame, so frames leave in counter order.
  for (;;) {
    // wait_any only reports that the slot is ready; another sender may take the token first, hence
    // the loop.
    if (send_slot_.try_pop()) break;
    CADREM_ASSIGN(size_t ready, wait_any({&send_slot_, &done_, &ctx}));
    if (ready == 1) return fail(kErrClosed);
    if (ready == 2) return std::unexpected(*ctx.err());
  }
  struct GiveBack {
    Queue<char>& slot;
    ~GiveBack() { slot.try_push(0); }
  } give_back{send_slot_};

  uint64_t counter;
  Bytes header;
  header.reserve(kHeaderSize);
  {
    std::lock_guard lock(state_);
    if (closed_) return fail(kErrClosed);
    // The last counter sent is UINT64_MAX - 1. The counter then stays put, so it cannot wrap to 0
    // and later sends fail as well.
    if (counter_ == UINT64_MAX) return fail(kErrCounterExhausted);
    counter = counter_++;  // never reused, even if this send goes no further
    ByteWriter(header).u8(kVersion).u8(outgoing_direction_).bytes(outgoing_salt_).u64(counter);
  }
  // Salt and counter, header bytes 2 to 13, make the 12-byte nonce. The whole header is also
  // passed as associated data, which covers version and direction.
  SecretBytes nonce(ByteView(header).subspan(2));
  CADREM_ASSIGN(Bytes sealed, outgoing_aead_.seal(nonce, copy, header));
  nonce.clear();
  Bytes frame = std::move(header);
  frame.insert(frame.end(), sealed.begin(), sealed.end());

  // When the slot was free, a context cancelled beforehand is first noticed here. The counter is
  // already spent and leaves a gap, which the receiver accepts.
  if (done_.is_set()) return fail(kErrClosed);
  if (auto e = ctx.err()) return std::unexpected(*e);
  return transport_->send_frame(ctx, frame);
}

Result<Bytes> Channel::receive(const Context& ctx) {
  auto r = incoming_queue_.pop(ctx);
  if (r) return r;
  if (r.error().code() == kQueueClosed) {
    if (auto e = err()) return std::unexpected(*e);
    return fail(kErrClosed);
  }
  return r;
}

void Channel::receive_loop() {
  Queue<SecretBytes>& frames = transport_->incoming_frames();
  while (!done_.is_set()) {
    auto frame = frames.pop(receive_ctx_);
    if (!frame) {
      if (frame.error().code() == kQueueClosed) terminate(kErrTransportClosed);
      break;
    }
    handle_frame(frame->view());
  }
  // The only writer closes the queue, so nothing is ever put into a closed queue.
  incoming_queue_.close();
}

void Channel::handle_frame(ByteView view) {
  if (view.size() < kMinFrame || view.size() > kMaxFrame) return;
  if (view[0] != kVersion || view[1] != incoming_direction_) return;
  auto plaintext = incoming_aead_.open(view.subspan(2, crypto::kGcmNonceSize),
                                       view.subspan(kHeaderSize), view.first(kHeaderSize));
  if (!plaintext || plaintext->empty()) return;
  // Must follow the opening: only an authenticated frame gets this far, so a forged one can
  // neither fix the salt nor move the window.
  if (!accept_inbound(view.subspan(2, 4), read_counter(view))) return;

  deliver(Bytes(plaintext->view().begin(), plaintext->view().end()));
}

void Channel::deliver(Bytes plaintext) {
  // Waiting here leaves the transport's frames unread, and so its own flow control (a stream
  // channel pauses its delivery at a full queue) pushes back on the sender.
  ignore_result(incoming_queue_.push(receive_ctx_, std::move(plaintext)),
                "refused once ended: unread");
}

// Accepts each counter once, within the 256 values up to the highest accepted or above it; the
// first accepted frame fixes the peer's salt.
bool Channel::accept_inbound(ByteView salt, uint64_t counter) {
  std::lock_guard lock(state_);
  if (closed_) return false;
  if (!inbound_salt_set_) {
    std::copy(salt.begin(), salt.end(), inbound_salt_.begin());
    inbound_salt_set_ = true;
  } else if (!equal_bytes(salt, inbound_salt_)) {
    return false;
  }
  return seen_inbound_.accept(counter);
}

}  // namespace cadrem::streamcrypto
