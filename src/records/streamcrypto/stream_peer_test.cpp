// The channel over the carrier it is made for: a stream channel between two real peers on
// loopback, with that carrier's frame limit, ordering and close.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/frame_transport.h"
#include "core/testing_carriers.h"
#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/testing/peer_pair.h"
#include "records/streamcrypto/streamcrypto.h"

namespace cadrem::streamcrypto {
namespace {

using namespace std::chrono_literals;
using webrtcpeer::StreamChannel;
using webrtcpeer::testing::code;
using webrtcpeer::testing::err;
using webrtcpeer::testing::eventually;
using webrtcpeer::testing::numbered;

constexpr auto kWait = 10s;
const Bytes kPeerStreamSecret(32, 0x3C);

Binding binding_for(ByteView stream_id) {
  return {.generation = 2,
          .feature = 513,
          .grant_id = Bytes(16, 0x47),
          .stream_id = Bytes(stream_id.begin(), stream_id.end())};
}

// Passes everything to the stream and keeps a copy of each frame sent, so that a test can put
// a frame that was already delivered on the wire once more.
class Recording final : public FrameTransport {
 public:
  explicit Recording(std::shared_ptr<StreamChannel> stream) : stream_(std::move(stream)) {}
  Status send_frame(const Context& ctx, ByteView frame) override {
    {
      std::lock_guard lock(mu_);
      sent_.emplace_back(frame.begin(), frame.end());
    }
    return stream_->send_frame(ctx, frame);
  }
  Queue<SecretBytes>& incoming_frames() override { return stream_->incoming_frames(); }
  Status close() override { return stream_->close(); }
  const Waitable* done_signal() const override { return stream_->done_signal(); }
  Bytes last_sent() {
    std::lock_guard lock(mu_);
    return sent_.empty() ? Bytes{} : sent_.back();
  }

 private:
  std::shared_ptr<StreamChannel> stream_;
  std::mutex mu_;
  std::vector<Bytes> sent_;
};

// A frame that the initiator of another channel would send: sealed under these inputs.
Bytes foreign_frame(const Bytes& secret, const Binding& binding, std::string_view message) {
  auto [a, b] = testing::MemoryCarrier::pair();
  a->hold();
  auto c = open(a, secret, binding, kRoleInitiator, &system_entropy());
  EXPECT_TRUE(c) << err(c);
  if (!c) return {};
  EXPECT_TRUE((*c)->send(Context(), as_bytes(message)));
  auto sent = a->sent();
  return sent.empty() ? Bytes{} : sent.back();
}

// The joiner opens a stream, the initiator accepts it; the opener's end runs the "initiator"
// channel, the accepting end the "responder".
class StreamPeerCrypto : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(pair_.connect());
    ctx_ = webrtcpeer::testing::bounded(kWait, &cancel_);
    const Bytes id = webrtcpeer::testing::fresh_id();
    auto a = pair_.joiner->open_stream_channel(ctx_, id);
    ASSERT_TRUE(a) << err(a);
    auto b = pair_.initiator->accept_stream_channel(ctx_);
    ASSERT_TRUE(b) << err(b);
    opened_ = *a;
    accepted_ = *b;
    recording_ = std::make_shared<Recording>(opened_);
    binding_ = binding_for(id);
    auto i = open(recording_, kPeerStreamSecret, binding_, kRoleInitiator, &system_entropy());
    ASSERT_TRUE(i) << err(i);
    auto r = open(accepted_, kPeerStreamSecret, binding_, kRoleResponder, &system_entropy());
    ASSERT_TRUE(r) << err(r);
    initiator_ = std::move(*i);
    responder_ = std::move(*r);
  }
  void TearDown() override {
    // The channels' receive tasks stop before the peers go.
    initiator_.reset();
    responder_.reset();
    cancel_();
  }

  webrtcpeer::testing::PeerPair pair_;
  Canceler cancel_;
  Context ctx_;
  Binding binding_;
  std::shared_ptr<StreamChannel> opened_, accepted_;
  std::shared_ptr<Recording> recording_;
  std::unique_ptr<Channel> initiator_, responder_;
};

TEST_F(StreamPeerCrypto, ExchangeBothWaysUpToTheLargestMessage) {
  const Bytes largest = numbered(kMaxPlaintext, 1);
  ASSERT_TRUE(initiator_->send(ctx_, as_bytes("hello")));
  ASSERT_TRUE(initiator_->send(ctx_, largest));
  // The largest message fills the stream's frame limit exactly.
  EXPECT_EQ(recording_->last_sent().size(), size_t(webrtcpeer::kMaxStreamFrameBytes));
  EXPECT_EQ(code(initiator_->send(ctx_, Bytes(kMaxPlaintext + 1, 1))), kErrPlaintextSize);
  ASSERT_TRUE(responder_->send(ctx_, numbered(kMaxPlaintext, 2)));
  ASSERT_TRUE(responder_->send(ctx_, as_bytes("!")));

  auto r1 = responder_->receive(ctx_);
  auto r2 = responder_->receive(ctx_);
  ASSERT_TRUE(r1 && r2) << err(r1) << " " << err(r2);
  EXPECT_EQ(to_string(*r1), "hello");
  EXPECT_EQ(*r2, largest);
  auto i1 = initiator_->receive(ctx_);
  auto i2 = initiator_->receive(ctx_);
  ASSERT_TRUE(i1 && i2) << err(i1) << " " << err(i2);
  EXPECT_EQ(*i1, numbered(kMaxPlaintext, 2));
  EXPECT_EQ(to_string(*i2), "!");

  // Nothing else came, and neither the channels nor the stream ended.
  EXPECT_FALSE(responder_->incoming().pop_for(100ms));
  EXPECT_FALSE(initiator_->err());
  EXPECT_FALSE(responder_->err());
  EXPECT_FALSE(opened_->err());
  EXPECT_FALSE(accepted_->err());
}

TEST_F(StreamPeerCrypto, FiveHundredInARowBothWaysArriveInOrder) {
  constexpr int kCount = 500;
  // The reader is allowed at most this many messages behind: both 128-slot queues on the way
  // (the stream's and the channel's) then have room even on a busy machine.
  constexpr int kAhead = 100;
  auto message = [](uint32_t seed, int i) {
    const size_t n = i % 50 == 7 ? kMaxPlaintext : 4 + (size_t(i) * 37) % 3000;
    return numbered(n, seed + uint32_t(i));
  };
  struct Direction {
    Channel* from;
    Channel* to;
    uint32_t seed;
    std::atomic<int> received{0};
    std::atomic<int> sent{0};
    std::string fault;
  } dirs[2] = {{initiator_.get(), responder_.get(), 1000, {}, {}, {}},
               {responder_.get(), initiator_.get(), 5000, {}, {}, {}}};

  std::vector<std::thread> threads;
  for (auto& d : dirs) {
    threads.emplace_back([&, &d = d] {
      for (int i = 0; i < kCount; ++i) {
        if (!eventually([&] { return i - d.received.load() < kAhead; }, kWait)) return;
        auto s = d.from->send(ctx_, message(d.seed, i));
        if (!s) return;
        d.sent = i + 1;
      }
    });
    threads.emplace_back([&, &d = d] {
      for (int i = 0; i < kCount; ++i) {
        auto r = d.to->receive(ctx_);
        if (!r) {
          d.fault = "message " + std::to_string(i) + ": " + r.error().text();
          return;
        }
        if (*r != message(d.seed, i)) {
          d.fault = "message " + std::to_string(i) + " is not the one sent";
          return;
        }
        d.received = i + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& d : dirs) {
    EXPECT_EQ(d.sent.load(), kCount) << d.seed;
    EXPECT_EQ(d.received.load(), kCount) << d.seed << " " << d.fault;
  }
  EXPECT_FALSE(initiator_->err());
  EXPECT_FALSE(responder_->err());
}

TEST_F(StreamPeerCrypto, ForeignOrReplayedFramesOnTheWireAreDroppedSilently) {
  ASSERT_TRUE(initiator_->send(ctx_, as_bytes("first")));
  auto first = responder_->receive(ctx_);
  ASSERT_TRUE(first) << err(first);
  EXPECT_EQ(to_string(*first), "first");
  const Bytes delivered = recording_->last_sent();

  Binding other_stream = binding_;
  other_stream.stream_id[0] ^= 0x80;
  Binding other_grant = binding_;
  other_grant.grant_id[15] ^= 1;
  const struct {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"other secret", foreign_frame(Bytes(32, 0x3D), binding_, "forged")},
      {"other stream", foreign_frame(kPeerStreamSecret, other_stream, "forged")},
      {"other grant", foreign_frame(kPeerStreamSecret, other_grant, "forged")},
      {"replayed", delivered},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.frame.empty());
    // Sent raw on the stream, past the sealing channel.
    ASSERT_TRUE(opened_->send_frame(ctx_, c.frame));
    const std::string next = "next " + std::to_string(++n);
    ASSERT_TRUE(initiator_->send(ctx_, as_bytes(next)));
    auto r = responder_->receive(ctx_);
    ASSERT_TRUE(r) << err(r);
    EXPECT_EQ(to_string(*r), next);
  }
  EXPECT_FALSE(responder_->incoming().pop_for(100ms));
  EXPECT_FALSE(responder_->err());
  EXPECT_FALSE(accepted_->err());
}

TEST_F(StreamPeerCrypto, ClosingTheStreamEndsTheChannelsOnBothEnds) {
  ASSERT_TRUE(initiator_->send(ctx_, as_bytes("last")));
  ASSERT_TRUE(eventually([&] { return responder_->incoming().size() == 1; }, kWait));

  // The accepting side closes its stream; the opener's stream learns it from the wire.
  ASSERT_TRUE(accepted_->close());
  ASSERT_TRUE(responder_->done().wait_for(kWait));
  EXPECT_EQ(responder_->err()->code(), kErrTransportClosed);
  auto last = responder_->receive(ctx_);
  ASSERT_TRUE(last) << err(last);
  EXPECT_EQ(to_string(*last), "last");
  EXPECT_EQ(code(responder_->receive(ctx_)), kErrTransportClosed);
  EXPECT_TRUE(responder_->incoming().closed());

  ASSERT_TRUE(initiator_->done().wait_for(kWait));
  EXPECT_EQ(initiator_->err()->code(), kErrTransportClosed);
  EXPECT_TRUE(eventually([&] { return initiator_->incoming().closed(); }, kWait));
  EXPECT_EQ(code(initiator_->receive(ctx_)), kErrTransportClosed);
  EXPECT_EQ(code(initiator_->send(ctx_, as_bytes("late"))), kErrClosed);
  EXPECT_EQ(code(responder_->send(ctx_, as_bytes("late"))), kErrClosed);
}

}  // namespace
}  // namespace cadrem::streamcrypto
