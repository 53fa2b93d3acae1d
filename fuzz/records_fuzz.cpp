// Feeds one input to a decoder of the peer-session records, chosen by the first byte; the rest is
// the frame. Whatever a record decoder accepts must encode back to exactly the input, and the
// protected channels must neither crash on nor accept what they did not seal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/utf8.h"
#include "records/controlcrypto/controlcrypto.h"
#include "records/controlrecord/controlrecord.h"
#include "records/featurecap/records.h"
#include "records/messagerecord/messagerecord.h"
#include "records/peerdatagram/peerdatagram.h"
#include "records/peerstream/peerstream.h"
#include "records/streamcrypto/streamcrypto.h"
#include "records/tcpresource/tcpresource.h"

namespace cadrem::streamcrypto {
// Hands frames to the channel's frame handler on the fuzzing thread, so each input is processed
// before the next one arrives.
class ChannelTesting {
 public:
  // The frame comes by value, so a caller can hand over the same frame twice and the handler never
  // works on the caller's own bytes.
  static void handle(Channel& c, Bytes frame) { c.handle_frame(frame); }
};
}  // namespace cadrem::streamcrypto

namespace {

using namespace cadrem;

// Aborts by hand rather than through assert, so the checks also hold in builds with NDEBUG, and
// the fuzzer records the abort as a crash with its input.
void check(bool condition) {
  if (!condition) std::abort();
}

// A refused frame passes, since refusing is a correct answer to bad input. For an accepted one the
// marshaller must succeed and give the same bytes, so two different frames can't both stand for
// one value: at least one of them would encode back to something else.
template <typename T, typename Marshal>
void check_reencodes(ByteView frame, const Result<T>& decoded, Marshal marshal) {
  if (!decoded) return;
  auto bytes = marshal(*decoded);
  check(bytes && equal_bytes(*bytes, frame));
}

// Both ends of every round trip take the same root and attempt; with different ones the opener
// could not read what the sealer wrote.
const Bytes kRoot(32, 0x52);
const Bytes kAttempt(16, 0x41);

void fuzz_request(ByteView frame) {
  auto r = featurecap::unmarshal_request(frame);
  check_reencodes(frame, r, featurecap::marshal_request);
  if (!r) return;
  // A grant that copies its request answers it without widening.
  featurecap::Grant g{.generation = r->generation,
                      .request_id = r->request_id,
                      .grant_id = Bytes(16, 0x47),
                      .feature = r->feature,
                      .resource_descriptor = r->resource_descriptor,
                      .valid_for_ms = r->requested_duration_ms,
                      .max_streams = r->max_streams,
                      .max_bytes = r->max_bytes};
  // Every limit equals the request's, so this tests the upper edge: a request for 4 streams gets a
  // grant of 4, and the validator must count equal as within.
  check(featurecap::validate_grant_within_request(*r, g).has_value());
}

void fuzz_grant(ByteView frame) {
  auto g = featurecap::unmarshal_grant(frame);
  check_reencodes(frame, g, featurecap::marshal_grant);
}

void fuzz_stream_control(ByteView frame) {
  auto c = peerstream::unmarshal(frame);
  check_reencodes(frame, c, peerstream::marshal);
  // Only an open record is held against a grant; the other kinds end with the encoding check.
  if (c && c->kind == peerstream::kKindOpen) {
    // Generation, grant id and feature come from the record itself, so they must match. The other
    // fields are blank or zero, so this holds only as long as the open check doesn't refuse a
    // grant for those.
    featurecap::Grant g{.generation = c->generation,
                        .request_id = Bytes(16, 0),
                        .grant_id = c->grant_id,
                        .feature = c->feature,
                        .resource_descriptor = {},
                        .valid_for_ms = 0,
                        .max_streams = 0,
                        .max_bytes = 0};
    check(peerstream::validate_open_within_grant(*c, g).has_value());
  }
}

void fuzz_tcp_endpoint(ByteView frame) {
  auto d = tcpresource::unmarshal(frame);
  check_reencodes(frame, d, tcpresource::marshal);
  if (!d) return;
  const bool loopback = tcpresource::is_loopback(*d);
  // The comparison works both ways: for 514 a loopback endpoint must pass and any other must be
  // refused. For 513 every endpoint that decodes must pass.
  check(tcpresource::validate_for_feature(514, *d).has_value() == loopback);
  check(tcpresource::validate_for_feature(513, *d).has_value());
}

void fuzz_control_record(ByteView frame) {
  auto f = controlrecord::unmarshal(frame);
  check_reencodes(frame, f, controlrecord::marshal);
  if (!f) return;
  // The decoder keeps the associated data it read, and marshalling the header alone must rebuild
  // it byte for byte. If the two differed, a sealer and an opener would authenticate different
  // data.
  auto aad = controlrecord::marshal_aad(f->header);
  check(aad && *aad == f->aad);
}

// Each input gets a new opener, because one failed open closes it for good and would hide whatever
// the next input does.
void fuzz_control_open(ByteView frame) {
  auto opener = controlcrypto::new_owner(kRoot, kAttempt, 1, 1);
  check(opener.has_value());
  if (!(*opener)->open(frame)) {
    // Any failure is final.
    auto again = (*opener)->open(frame);
    // The second try must report the closed state, not repeat the first error, even though the
    // frame is the same.
    check(!again && again.error().is(controlcrypto::kErrClosed));
  }
}

void fuzz_control_round_trip(ByteView plaintext) {
  auto sealer = std::move(*controlcrypto::new_owner(kRoot, kAttempt, 9, 2));
  auto opener = std::move(*controlcrypto::new_owner(kRoot, kAttempt, 9, 2));
  auto record = sealer->seal(plaintext);
  if (!record) {
    // Sealing may refuse only an empty plaintext or one over the limit. A plaintext of exactly
    // kMaxPlaintext bytes must seal, and any other refusal aborts.
    check(plaintext.empty() || plaintext.size() > controlcrypto::kMaxPlaintext);
    return;
  }
  check(record->size() <= 4096);
  auto opened = opener->open(*record);
  check(opened && equal_bytes(opened->view(), plaintext));
}

// Sealer and opener each build their context here, so the two agree in every field. A change made
// for one side alone would break the round trip.
keycontext::Context message_context() {
  return {.scope = keycontext::kScopeStream,
          .generation = 1,
          .feature = 1,
          .grant_id = Bytes(16, 0x47),
          .stream_id = Bytes(16, 0x53),
          .track_id = {},
          .direction = 1,
          .key_epoch = 0};
}

void fuzz_message_open(ByteView frame) {
  auto opener = std::move(*messagerecord::new_owner(kRoot, kAttempt, message_context()));
  auto text = opener->open(frame);
  // Refusal is fine, but text that is handed on must already be non-empty, within 4096 bytes and
  // valid UTF-8, so callers needn't test it again.
  if (text) check(!text->empty() && text->size() <= 4096 && utf8_valid(*text));
}

void fuzz_message_round_trip(ByteView input) {
  const std::string text(as_chars(input));
  auto sealer = std::move(*messagerecord::new_owner(kRoot, kAttempt, message_context()));
  auto opener = std::move(*messagerecord::new_owner(kRoot, kAttempt, message_context()));
  // The length is asked for before sealing and must agree with it twice: both accept or both
  // refuse the text, and an accepted text gives a frame of exactly the predicted size.
  auto predicted = sealer->encoded_length(text);
  auto frame = sealer->seal(text, system_entropy());
  check(predicted.has_value() == frame.has_value());
  if (!frame) return;
  check(*predicted == frame->size());
  auto opened = opener->open(*frame);
  check(opened && *opened == text);
}

// A transport that only records what is sent; frames reach the channels through the handler.
class CaptureTransport final : public FrameTransport {
 public:
  Queue<SecretBytes>& incoming_frames() override { return in_; }
  Status send_frame(const Context&, ByteView frame) override {
    std::lock_guard lock(m_);
    // Copies the bytes, since the view belongs to the caller, and replaces the previous frame, so
    // only the latest one can be read back.
    last_.assign(frame.begin(), frame.end());
    return {};
  }
  Status close() override { return ok(); }
  Bytes last() {
    std::lock_guard lock(m_);
    return last_;
  }

 private:
  Queue<SecretBytes> in_{1};
  std::mutex m_;
  Bytes last_;
};

// Two channels with one root and one binding but opposite roles, so the receiver can open what the
// sender seals. Only the sender's transport is kept, because only its frames are read back.
struct StreamPair {
  std::shared_ptr<CaptureTransport> sender_transport = std::make_shared<CaptureTransport>();
  std::unique_ptr<streamcrypto::Channel> sender;
  std::unique_ptr<streamcrypto::Channel> receiver;

  StreamPair() {
    streamcrypto::Binding b{
        .generation = 1, .feature = 513, .grant_id = Bytes(16, 0x47), .stream_id = Bytes(16, 0x53)};
    sender =
        std::move(*streamcrypto::open(sender_transport, kRoot, b, "initiator", &system_entropy()));
    receiver = std::move(*streamcrypto::open(std::make_shared<CaptureTransport>(), kRoot, b,
                                             "responder", &system_entropy()));
  }
};

// The pair is built on first use and shared by both stream cases, so channel state carries over
// between inputs. Each case must leave the receiver's queue empty, or the next size check aborts.
StreamPair& streams() {
  static StreamPair* pair = new StreamPair();  // lives for the process, like the fuzzer
  return *pair;
}

void fuzz_stream_frame(ByteView frame) {
  StreamPair& p = streams();
  streamcrypto::ChannelTesting::handle(*p.receiver, Bytes(frame.begin(), frame.end()));
  // Nothing unsealed by the sender can be accepted.
  check(p.receiver->incoming().size() == 0);
  // A bad frame must be dropped without ending the channel, unlike the control opener, where one
  // failure is final. Later inputs still need this receiver.
  check(!p.receiver->done().is_set());
}

void fuzz_stream_round_trip(ByteView plaintext) {
  StreamPair& p = streams();
  auto sent = p.sender->send(Context(), plaintext);
  if (!sent) {
    check(plaintext.empty() || plaintext.size() > streamcrypto::kMaxPlaintext);
    return;
  }
  // Read straight after send, so the frame must have reached the transport by the time send
  // returns.
  const Bytes frame = p.sender_transport->last();
  // The overhead is fixed: 10 bytes of plaintext must give a frame of kHeaderSize + 26.
  check(frame.size() == plaintext.size() + streamcrypto::kHeaderSize + 16);
  streamcrypto::ChannelTesting::handle(*p.receiver, frame);
  // Taking the message out empties the queue, so the size check after the replay sees only what
  // the replay added.
  auto got = p.receiver->incoming().try_pop();
  check(got && equal_bytes(*got, plaintext));
  // A replay is dropped.
  streamcrypto::ChannelTesting::handle(*p.receiver, frame);
  check(p.receiver->incoming().size() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView frame(data + 1, size - 1);
  // The remainder picks the case, so every first byte is usable: 200 % 14 is 4, a stream control
  // record, and only remainder 13 reaches the default. An input of one byte gives an empty frame,
  // which the decoders must also handle.
  switch (data[0] % 14) {
    case 0:
      check_reencodes(frame, featurecap::unmarshal_advertisement(frame),
                      featurecap::marshal_advertisement);
      break;
    case 1:
      fuzz_request(frame);
      break;
    case 2:
      fuzz_grant(frame);
      break;
    case 3:
      check_reencodes(frame, featurecap::unmarshal_revoke(frame), featurecap::marshal_revoke);
      break;
    case 4:
      fuzz_stream_control(frame);
      break;
    case 5:
      check_reencodes(frame, peerdatagram::unmarshal(frame), peerdatagram::marshal);
      break;
    case 6:
      fuzz_tcp_endpoint(frame);
      break;
    case 7:
      fuzz_control_record(frame);
      break;
    case 8:
      fuzz_control_open(frame);
      break;
    case 9:
      fuzz_control_round_trip(frame);
      break;
    case 10:
      fuzz_message_open(frame);
      break;
    case 11:
      fuzz_message_round_trip(frame);
      break;
    case 12:
      fuzz_stream_frame(frame);
      break;
    default:
      fuzz_stream_round_trip(frame);
      break;
  }
  return 0;
}
