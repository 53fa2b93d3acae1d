/*
 * Exercises the encrypted channel over in-memory carriers, from construction and frame layout to
 * replay, back pressure and shutdown. Most tests build a connected pair, send through one channel
 * and read from the other, looking at the carrier's record of sent frames where the wire format
 * matters. Others derive a direction's key themselves, build frames by hand and inject them at an
 * end, which reaches cases a well-behaved sender never produces. Absence is shown by reading until
 * a quiet period passes. Counters are moved through a friend class, so that the replay window and
 * the end of the counter range are reached without sending that many messages.
 */
#include "records/streamcrypto/streamcrypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/testing.h"
#include "core/testing_carriers.h"
#include "records/keycontext/keycontext.h"

namespace cadrem::streamcrypto {

class ChannelTesting {
 public:
  // Sets the counter the next send will use, under the same lock send takes it with. Going back to
  // a counter already used would seal under a repeated nonce, so the tests pick a new value each
  // time.
  static void set_counter(Channel& c, uint64_t counter) {
    std::lock_guard lock(c.state_);
    c.counter_ = counter;
  }
};

namespace {

using test_support::code_of;

using namespace std::chrono_literals;

using MemoryTransport = testing::MemoryCarrier;

// Sends into a closed queue fail as the queue does.
MemoryTransport::Pair pipe_pair() {
  testing::MemoryCarrierOptions o;
  // Large enough that a test can leave hundreds of frames unread here without a send having to
  // wait.
  o.capacity = 1024;
  o.closed_error = kQueueClosed;
  return MemoryTransport::pair(std::move(o));
}

const Bytes kSecret(32, 0x5E);

Binding binding() {
  return {
      .generation = 4, .feature = 513, .grant_id = Bytes(16, 0x61), .stream_id = Bytes(16, 0x62)};
}

// Records a test failure and returns null when the channel cannot be opened, so callers that go on
// must have a valid setup.
std::unique_ptr<Channel> make(std::shared_ptr<FrameTransport> t, std::string_view role,
                              const Binding& b = binding(), const Bytes& secret = kSecret) {
  auto c = open(std::move(t), secret, b, role, &system_entropy());
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

// What arrives within a short time; used to show that nothing (more) arrives.
std::vector<std::string> drain(Channel& c, std::chrono::milliseconds quiet = 150ms) {
  std::vector<std::string> out;
  for (;;) {
    // The quiet period starts anew with each message, so the loop ends after the first gap of that
    // length and not after a fixed total time.
    auto r = c.incoming().pop_for(quiet);
    if (!r) return out;
    out.push_back(to_string(*r));
  }
}

// Keeps the carriers beside the channels so that tests can inspect and inject frames. The
// initiator sits on a_end and the responder on b_end.
struct Pair {
  std::shared_ptr<MemoryTransport> a_end, b_end;
  std::unique_ptr<Channel> initiator, responder;
};

Pair connected() {
  auto [a, b] = pipe_pair();
  Pair p{a, b, make(a, kRoleInitiator), make(b, kRoleResponder)};
  return p;
}

// The key of one direction, derived here from the published construction.
crypto::AesGcm direction_key(const Binding& b, uint32_t direction) {
  // Scope, label and salt are written out here instead of taken from the implementation, so a
  // changed constant there shows up as frames that no longer open.
  auto context = *keycontext::marshal({.scope = 3,
                                       .generation = b.generation,
                                       .feature = b.feature,
                                       .grant_id = b.grant_id,
                                       .stream_id = b.stream_id,
                                       .track_id = {},
                                       .direction = direction,
                                       .key_epoch = 0});
  Bytes info = to_bytes("CadremX7StreamCryptoAES256GCM-v1");
  info.push_back(0);
  info.insert(info.end(), context.begin(), context.end());
  auto key =
      *crypto::hkdf_sha256(kSecret, as_bytes("BrackenFjordLoomTwigHarbor-Q8zm-wevlt3up"), info, 32);
  return std::move(*crypto::AesGcm::create(key));
}

// The key and the direction byte are separate arguments, so a test can make them disagree. The
// salt must be 4 bytes: with the 8-byte counter it forms the 12-byte nonce, taken from the header
// after its first two bytes.
Bytes frame_of(const crypto::AesGcm& key, uint8_t direction, const Bytes& salt, uint64_t counter,
               ByteView plaintext) {
  Bytes header{0x01, direction};
  header.insert(header.end(), salt.begin(), salt.end());
  ByteWriter(header).u64(counter);
  auto sealed = *key.seal(ByteView(header).subspan(2), plaintext, header);
  header.insert(header.end(), sealed.begin(), sealed.end());
  return header;
}

TEST(StreamCrypto, ExchangeBothWays) {
  Pair p = connected();
  ASSERT_TRUE(p.initiator && p.responder);
  for (int i = 0; i < 5; ++i) {
    // All ten messages are sent before the first is read, so the reads below also check that each
    // direction keeps its order.
    ASSERT_TRUE(p.initiator->send(Context(), as_bytes("to responder " + std::to_string(i))));
    ASSERT_TRUE(p.responder->send(Context(), as_bytes("to initiator " + std::to_string(i))));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(to_string(*p.responder->receive(Context())), "to responder " + std::to_string(i));
    EXPECT_EQ(to_string(*p.initiator->receive(Context())), "to initiator " + std::to_string(i));
  }
}

TEST(StreamCrypto, FrameLayoutAndKeys) {
  Pair p = connected();
  ASSERT_TRUE(p.initiator->send(Context(), as_bytes("abc")));
  ASSERT_TRUE(p.initiator->send(Context(), as_bytes("def")));
  auto sent = p.a_end->sent();
  ASSERT_EQ(sent.size(), 2u);
  const Bytes& first = sent[0];
  // Header, the three bytes of "abc" and the tag: 33 bytes in total.
  ASSERT_EQ(first.size(), 14u + 3 + 16);
  EXPECT_EQ(first[0], 0x01);
  EXPECT_EQ(first[1], 0x01);
  EXPECT_EQ(Bytes(first.begin() + 6, first.begin() + 14), Bytes(8, 0));  // counter 0
  EXPECT_EQ(sent[1][13], 0x01);                                          // counter 1
  // The salt is drawn once per channel, so both frames carry the same four bytes and only the
  // counter changes the nonce.
  EXPECT_EQ(Bytes(first.begin() + 2, first.begin() + 6),
            Bytes(sent[1].begin() + 2, sent[1].begin() + 6));

  // Opens with the direction-1 key derived independently.
  auto key = direction_key(binding(), 1);
  const ByteView v(first);
  auto plain = key.open(v.subspan(2, 12), v.subspan(14), v.first(14));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->chars()), "abc");

  // A frame built by hand under the direction-2 key reaches the initiator.
  p.a_end->inject(frame_of(direction_key(binding(), 2), 2, {9, 9, 9, 9}, 7, as_bytes("hand")));
  // The initiator had received nothing before, so this frame fixes the peer's salt at four nines,
  // and a first counter of 7 is accepted as well as 0 would be.
  EXPECT_EQ(to_string(*p.initiator->receive(Context())), "hand");
}

TEST(StreamCrypto, SameRoleOrOtherBindingReadsNothing) {
  {
    auto [a, b] = pipe_pair();
    auto one = make(a, kRoleInitiator);
    // Two initiators both send direction 1 and expect direction 2, so each drops the other's
    // frames at the direction byte.
    auto two = make(b, kRoleInitiator);
    ASSERT_TRUE(one->send(Context(), as_bytes("x")));
    ASSERT_TRUE(two->send(Context(), as_bytes("y")));
    EXPECT_TRUE(drain(*one).empty());
    EXPECT_TRUE(drain(*two).empty());
  }
  // Each entry changes one field of the binding. That field is part of the key derivation, so the
  // responder's key no longer opens the initiator's frame.
  std::vector<std::pair<const char*, Binding>> others;
  Binding b = binding();
  b.stream_id[0] ^= 1;
  others.push_back({"stream", b});
  b = binding();
  b.grant_id[15] ^= 1;
  others.push_back({"grant", b});
  b = binding();
  b.generation = 5;
  others.push_back({"generation", b});
  b = binding();
  // Has to be a feature that construction accepts, or the responder would never be made and the
  // case would prove nothing.
  b.feature = 515;
  others.push_back({"feature", b});
  for (auto& [name, other] : others) {
    auto [a, r] = pipe_pair();
    auto initiator = make(a, kRoleInitiator);
    auto responder = make(r, kRoleResponder, other);
    ASSERT_TRUE(initiator->send(Context(), as_bytes("x")));
    EXPECT_TRUE(drain(*responder, 50ms).empty()) << name;
  }
  auto [a, r] = pipe_pair();
  auto initiator = make(a, kRoleInitiator);
  auto responder = make(r, kRoleResponder, binding(), Bytes(32, 0x5F));
  ASSERT_TRUE(initiator->send(Context(), as_bytes("x")));
  EXPECT_TRUE(drain(*responder, 50ms).empty()) << "secret";
}

TEST(StreamCrypto, PlaintextBounds) {
  Pair p = connected();
  // The largest message: 16354 bytes plus 14 of header and 16 of tag make a frame of exactly
  // 16384.
  ASSERT_TRUE(p.initiator->send(Context(), Bytes(16354, 'z')));
  EXPECT_EQ(p.a_end->sent().back().size(), 16384u);
  EXPECT_EQ(p.responder->receive(Context())->size(), 16354u);
  EXPECT_EQ(code_of(p.initiator->send(Context(), Bytes(16355, 'z'))), kErrPlaintextSize);
  EXPECT_EQ(code_of(p.initiator->send(Context(), {})), kErrPlaintextSize);
  // Still one frame, so the two refused messages never reached the transport.
  EXPECT_EQ(p.a_end->sent().size(), 1u);
}

TEST(StreamCrypto, CounterIsNeverReused) {
  Pair p = connected();
  // The carrier fails the next send but still records its frame, which is why two frames are found
  // below.
  p.a_end->fail_next("TEST_TRANSPORT_FAILED");
  EXPECT_EQ(code_of(p.initiator->send(Context(), as_bytes("lost"))), "TEST_TRANSPORT_FAILED");
  ASSERT_TRUE(
      p.initiator->send(Context(), as_bytes("kept")));  // the transport error did not end it
  auto sent = p.a_end->sent();
  ASSERT_EQ(sent.size(), 2u);
  // The failed send used up counter 0, so the next message carries 1 and no nonce is sealed twice.
  EXPECT_EQ(sent[0][13], 0);
  EXPECT_EQ(sent[1][13], 1);
  EXPECT_EQ(to_string(*p.responder->receive(Context())), "kept");

  // At the maximum no counter is left. The second attempt shows that the refusal does not advance
  // the counter and wrap it to 0.
  ChannelTesting::set_counter(*p.initiator, UINT64_MAX);
  EXPECT_EQ(code_of(p.initiator->send(Context(), as_bytes("x"))), kErrCounterExhausted);
  EXPECT_EQ(code_of(p.initiator->send(Context(), as_bytes("x"))), kErrCounterExhausted);
  EXPECT_EQ(p.a_end->sent().size(), 2u);
  // The highest counter that can still be sent. The responder takes the jump from 1, since
  // anything above the highest accepted is new.
  ChannelTesting::set_counter(*p.initiator, UINT64_MAX - 1);
  ASSERT_TRUE(p.initiator->send(Context(), as_bytes("last")));
  EXPECT_EQ(to_string(*p.responder->receive(Context())), "last");
  EXPECT_EQ(code_of(p.initiator->send(Context(), as_bytes("x"))), kErrCounterExhausted);
}

TEST(StreamCrypto, ReplayWindow) {
  Pair p = connected();
  p.a_end->hold();  // frames are recorded, then delivered by hand in the order the test wants
  auto send_at = [&](uint64_t counter, const std::string& msg) {
    ChannelTesting::set_counter(*p.initiator, counter);
    EXPECT_TRUE(p.initiator->send(Context(), as_bytes(msg)));
    return p.a_end->sent().back();
  };
  const Bytes f300 = send_at(300, "300");
  const Bytes f45 = send_at(45, "45");
  const Bytes f44 = send_at(44, "44");
  const Bytes f299 = send_at(299, "299");
  const Bytes f301 = send_at(301, "301");
  // With 300 as the highest, the window reaches down to 300 - 255 = 45. So 45 passes and 44 is too
  // old, 299 is late but new, and the second 300, the second 45 and the last 300 are repeats.
  for (const Bytes* f : {&f300, &f300, &f45, &f44, &f299, &f45, &f301, &f300}) p.b_end->inject(*f);
  EXPECT_EQ(drain(*p.responder), (std::vector<std::string>{"300", "45", "299", "301"}));

  // Gaps are fine, and the window moves with the highest counter.
  const Bytes f1000 = send_at(1000, "1000");
  const Bytes f745 = send_at(745, "745");
  const Bytes f744 = send_at(744, "744");
  // Accepting 1000 moves the lower edge to 1000 - 255 = 745, so 744 is dropped and 745 still
  // passes although it arrives last.
  for (const Bytes* f : {&f1000, &f744, &f745}) p.b_end->inject(*f);
  EXPECT_EQ(drain(*p.responder), (std::vector<std::string>{"1000", "745"}));
}

TEST(StreamCrypto, FaultyFramesAreDroppedSilently) {
  Pair p = connected();
  auto key2 = direction_key(binding(), 2);
  const Bytes salt{1, 2, 3, 4};
  // Goes in first and fixes the salt, which is what later makes other_salt a mismatch. The frames
  // go to the initiator's end, so the correct direction is 2.
  Bytes good = frame_of(key2, 2, salt, 0, as_bytes("good"));
  Bytes flipped = frame_of(key2, 2, salt, 1, as_bytes("flip"));
  flipped.back() ^= 1;
  Bytes version = frame_of(key2, 2, salt, 2, as_bytes("ver"));
  version[0] = 2;
  // Sealed correctly under the direction-2 key with a 1 in its header, so only the check of the
  // direction byte refuses it.
  Bytes direction = frame_of(key2, 1, salt, 3, as_bytes("dir"));
  Bytes empty = frame_of(key2, 2, salt, 4, {});
  // Just the header and tag, 14 + 16. This passes the minimum size and opens, and is dropped only
  // because its plaintext is empty.
  ASSERT_EQ(empty.size(), 30u);
  Bytes other_salt = frame_of(key2, 2, {4, 3, 2, 1}, 5, as_bytes("salt"));
  // One byte over the largest frame. Version and direction are set to valid values here and in
  // header_only, so it is the size check that drops them.
  Bytes oversized(16385, 0x01);
  oversized[1] = 2;
  Bytes header_only(14, 0x01);
  header_only[1] = 2;
  for (const Bytes& f :
       {good, flipped, version, direction, empty, other_salt, oversized, header_only, Bytes{}}) {
    p.a_end->inject(f);
  }
  // Uses the original salt and an unused counter, and so shows that the dropped frames neither
  // replaced the salt nor ended the channel.
  p.a_end->inject(frame_of(key2, 2, salt, 6, as_bytes("still running")));
  EXPECT_EQ(drain(*p.initiator), (std::vector<std::string>{"good", "still running"}));
  EXPECT_FALSE(p.initiator->done().is_set());
  EXPECT_FALSE(p.initiator->err());
}

TEST(StreamCrypto, FullQueueHoldsTheTransportBackAndLosesNothing) {
  Pair p = connected();
  constexpr int kSent = 300;  // past the 128 that may wait, within the transport's 1024
  for (int i = 0; i < kSent; ++i) {
    ASSERT_TRUE(p.initiator->send(Context(), as_bytes(std::to_string(i))));
  }
  // 128 wait opened, one is in the receive task's hand, the rest stay in the transport.
  for (int tries = 0; p.b_end->incoming_frames().size() > kSent - 129u && tries < 500; ++tries)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p.responder->incoming().size(), kIncomingCapacity);
  // 300 sent, less 128 queued and one in hand, leaves 171 in the transport.
  EXPECT_EQ(p.b_end->incoming_frames().size(), kSent - 129u);
  EXPECT_FALSE(p.responder->done().is_set());
  for (int i = 0; i < kSent; ++i) {
    auto r = p.responder->receive(Context());
    ASSERT_TRUE(r) << i << " " << r.error().text();
    EXPECT_EQ(to_string(*r), std::to_string(i));
  }
  EXPECT_FALSE(p.responder->err());

  // A close while the receive task waits for room ends the wait.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(p.initiator->send(Context(), as_bytes("x")));
  // Waits until the queue is full, with up to 500 pauses of 10 ms, so that the close meets a
  // receive task with no room left.
  for (int tries = 0; p.responder->incoming().size() < kIncomingCapacity && tries < 500; ++tries)
    std::this_thread::sleep_for(10ms);
  p.responder->close();
  EXPECT_EQ(p.responder->err()->code(), kErrClosed);
  // Would hang if the close had not ended the task's wait for room, because the destructor joins
  // it.
  p.responder.reset();  // joins the receive task
}

TEST(StreamCrypto, TransportEndAndClose) {
  Pair p = connected();
  ASSERT_TRUE(p.initiator->send(Context(), as_bytes("before")));
  ASSERT_TRUE(p.responder->incoming().pop_for(2s));  // delivered before the end
  // Stands for the transport ending: the receive task finds the queue closed and terminates the
  // channel with that reason.
  p.b_end->incoming_frames().close();
  ASSERT_TRUE(p.responder->done().wait_for(5s));
  EXPECT_EQ(p.responder->err()->code(), kErrTransportClosed);
  EXPECT_EQ(code_of(p.responder->receive(Context())), kErrTransportClosed);
  p.responder->close();
  p.responder->close();
  // The first ending wins, so closing twice afterwards leaves the transport error in place.
  EXPECT_EQ(p.responder->err()->code(), kErrTransportClosed);

  // Close ends the channel but not the transport.
  p.initiator->close();
  EXPECT_TRUE(p.initiator->done().is_set());
  EXPECT_EQ(p.initiator->err()->code(), kErrClosed);
  EXPECT_EQ(code_of(p.initiator->send(Context(), as_bytes("x"))), kErrClosed);
  EXPECT_EQ(code_of(p.initiator->receive(Context())), kErrClosed);
  EXPECT_FALSE(p.a_end->incoming_frames().closed());
}

TEST(StreamCrypto, ContextsEndWaits) {
  Pair p = connected();
  auto [ctx, cancel] = Context::with_cancel(Context());
  // Cancelled before the send starts. The send slot is free, so it is the check just before the
  // transport call that stops the frame, as the empty record shows.
  cancel();
  EXPECT_EQ(code_of(p.initiator->send(ctx, as_bytes("x"))), "context canceled");
  EXPECT_TRUE(p.a_end->sent().empty());

  auto [short_ctx, stop] = Context::with_timeout(Context(), 50ms, real_steady_clock());
  // Only a closed queue is turned into the channel's own error; a context error comes back from
  // receive unchanged.
  EXPECT_EQ(p.responder->receive(short_ctx).error().text(), "context deadline exceeded");
}

TEST(StreamCrypto, BlockedSendEndsWithTheChannel) {
  // A transport whose send never returns until its context ends keeps the slot; a second send
  // waits for it and gives up when the channel is closed.
  class Stuck final : public FrameTransport {
   public:
    Queue<SecretBytes>& incoming_frames() override { return in; }
    Status send_frame(const Context& ctx, ByteView) override {
      entered.set();
      ctx.wait();
      return std::unexpected(*ctx.err());
    }
    Status close() override { return ok(); }
    Queue<SecretBytes> in{4};
    Event entered;
  };
  auto t = std::make_shared<Stuck>();
  auto c = make(t, kRoleInitiator);
  auto [ctx, cancel] = Context::with_cancel(Context());
  std::jthread first([&] { EXPECT_EQ(code_of(c->send(ctx, as_bytes("a"))), "context canceled"); });
  // The first send must be inside the transport, and so hold the slot, before the second one
  // starts.
  ASSERT_TRUE(t->entered.wait_for(5s));
  std::jthread second([&] { EXPECT_EQ(code_of(c->send(Context(), as_bytes("b"))), kErrClosed); });
  // Gives the second send time to reach its wait. If it is slower, it finds the channel closed and
  // returns the same code.
  std::this_thread::sleep_for(50ms);
  c->close();
  // Joined before the first send is cancelled, so it was the close that ended the wait and not a
  // slot given back.
  second.join();
  // Closing the channel does not interrupt a send already inside the transport; its own context
  // has to, or the first thread would never finish.
  cancel();
}

TEST(StreamCrypto, ConcurrentSendersKeepCounterOrder) {
  Pair p = connected();
  {
    // The inner scope joins the four threads at its end, so all 4 x 25 frames are recorded before
    // they are examined.
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < 25; ++i) ASSERT_TRUE(p.initiator->send(Context(), as_bytes("m")));
      });
    }
  }
  auto sent = p.a_end->sent();
  ASSERT_EQ(sent.size(), 100u);
  // Counters 0 to 99 fit in the lowest counter byte, at index 13. Equality with the position shows
  // that frames left in the order their counters were taken.
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i][13], i) << i;
  EXPECT_EQ(drain(*p.responder).size(), 100u);
}

class FailingEntropy final : public EntropySource {
 public:
  Status read(std::span<uint8_t>) override { return fail("TEST_ENTROPY_DOWN"); }
};

TEST(StreamCrypto, ConstructionRefusals) {
  auto [a, b] = pipe_pair();
  Binding short_grant = binding();
  short_grant.grant_id.resize(15);
  Binding unknown = binding();
  unknown.feature = 776;
  Binding state_lane = binding();
  state_lane.feature = 1281;
  Binding bulk = binding();
  bulk.feature = 1285;
  // Several rows hold more than one fault, and the expected code shows which check comes first:
  // transport, then secret, then role, then binding. The last row is valid and must open.
  struct Case {
    const char* name;
    std::shared_ptr<FrameTransport> transport;
    Bytes secret;
    Binding binding;
    std::string role;
    std::string code;
  } cases[] = {
      {"no transport", nullptr, Bytes(31, 0), binding(), "x", "STREAMCRYPTO_TRANSPORT_INVALID"},
      {"secret 31", a, Bytes(31, 0), short_grant, "x", "STREAMCRYPTO_SECRET_INVALID"},
      {"role case", a, kSecret, short_grant, "Initiator", "STREAMCRYPTO_ROLE_INVALID"},
      {"short grant", a, kSecret, short_grant, "initiator", "STREAMCRYPTO_BINDING_INVALID"},
      {"unknown feature", a, kSecret, unknown, "responder", "FEATURE_CAPABILITY_UNKNOWN"},
      {"state lane", a, kSecret, state_lane, "responder",
       "PEER_SESSION_V2_KEY_STREAM_FEATURE_LANE_INVALID"},
      {"bulk lane", a, kSecret, bulk, "responder", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(open(c.transport, c.secret, c.binding, c.role, &system_entropy())), c.code)
        << c.name;
  }
  Options options{.secret = kSecret, .binding = binding(), .role = "initiator"};
  EXPECT_EQ(code_of(new_channel(a, options, nullptr)), kErrEntropyFailed);
  FailingEntropy down;
  auto r = new_channel(a, options, &down);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrEntropyFailed));
  // The channel's own code comes first, and the source's error text is kept behind it as the
  // cause.
  EXPECT_EQ(r.error().text(), "STREAMCRYPTO_ENTROPY_FAILED: TEST_ENTROPY_DOWN");
}

}  // namespace
}  // namespace cadrem::streamcrypto
