#include "transfer/filetransfer/channel_transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/testing.h"
#include "core/testing_carriers.h"
#include "peer/payload/mem_transport.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/frame_io.h"

namespace cadrem::filetransfer {
namespace {

using cadrem::testing::MemoryCarrier;
using test_support::code_of;

const Offer kOffer{"00112233445566778899aabbccddeeff", "a.bin", 10, std::string(64, 'a'), 100};

MemoryCarrier::Pair pair() { return payload::testing::mem_channel_pair(); }

Bytes frame_bytes(uint8_t kind, std::string_view id, ByteView payload = {}) {
  auto f = encode_data_frame(kind, id, 0, payload, {});
  return Bytes(f->view().begin(), f->view().end());
}

TEST(ChannelTransport, RoutesByFirstByte) {
  auto [mine, peer] = pair();
  ChannelTransport t(mine);
  ASSERT_TRUE(peer->send(Context(), as_bytes("F not a frame")));
  ASSERT_TRUE(peer->send(Context(), as_bytes("{\"kind\":\"x\"}")));
  ASSERT_TRUE(mine->inject({}));  // an empty message is a control record (a malformed one)
  auto f = t.incoming_frames().pop_for(std::chrono::seconds(5));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->chars(), "F not a frame");
  auto c = t.controls().pop_for(std::chrono::seconds(5));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->chars(), "{\"kind\":\"x\"}");
  auto e = t.controls().pop_for(std::chrono::seconds(5));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());

  // A control record too big for one message is refused before anything is sent.
  ControlEnvelope big;
  big.kind = "x";
  big.reason = std::string(kMaxControlRecord, 'r');
  EXPECT_EQ(code_of(t.send_control(Context(), big)), kErrProtocolInvalid);
  EXPECT_TRUE(mine->sent().empty());
}

TEST(ChannelTransport, CloseEndsADemultiplexerStalledOnAFullQueue) {
  auto [mine, peer] = pair();
  ChannelTransport t(mine);
  for (size_t i = 0; i < kFrameQueueCapacity + 5; ++i) {
    ASSERT_TRUE(peer->send(Context(), as_bytes("F")));
  }
  while (t.incoming_frames().size() < kFrameQueueCapacity) std::this_thread::yield();
  EXPECT_TRUE(t.close());
  EXPECT_TRUE(t.done().wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(t.controls().closed());
  EXPECT_TRUE(t.incoming_frames().closed());
  EXPECT_EQ(mine->closes(), 1);
  EXPECT_TRUE(t.close());  // again: the first result
  EXPECT_EQ(mine->closes(), 1);
}

TEST(ChannelTransport, EndsWhenTheChannelEnds) {
  auto [mine, peer] = pair();
  ChannelTransport t(mine);
  ASSERT_TRUE(peer->close());
  EXPECT_TRUE(t.done().wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(t.incoming_frames().closed());
  auto offer = kOffer;
  EXPECT_EQ(code_of(receive_control_frame(Context(), t, offer)), kErrTransportClosed);
  EXPECT_EQ(code_of(send_ack_frame(Context(), t, offer, 1)), kErrTransportClosed);
}

// Waits (a generous bound) for a condition another task brings about.
template <typename F>
bool eventually(F done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A frame reader that takes its frames from the channel itself: frames the demultiplexer queued
// before come first, the records it meets still reach the control queue, and once it leaves
// the demultiplexer queues again.
TEST(ChannelTransport, DirectReaderKeepsTheOrder) {
  auto [mine, peer] = pair();
  ChannelTransport t(mine);
  ASSERT_TRUE(peer->send(Context(), as_bytes("F1")));
  ASSERT_TRUE(eventually([&] { return t.incoming_frames().size() == 1; }));
  {
    ChannelTransport::DirectReader direct(t);
    ASSERT_TRUE(peer->send(Context(), as_bytes("{1}")));
    ASSERT_TRUE(peer->send(Context(), as_bytes("F2")));
    ASSERT_TRUE(peer->send(Context(), as_bytes("{2}")));
    ASSERT_TRUE(peer->send(Context(), as_bytes("F3")));
    for (std::string_view want : {"F1", "F2", "F3"}) {
      auto f = t.next_frame(Context());
      ASSERT_TRUE(f);
      EXPECT_EQ(f->chars(), want);
    }
    for (std::string_view want : {"{1}", "{2}"}) {
      auto c = t.controls().pop_for(std::chrono::seconds(5));
      ASSERT_TRUE(c);
      EXPECT_EQ(c->chars(), want);
    }
  }
  ASSERT_TRUE(peer->send(Context(), as_bytes("F4")));
  auto f = t.incoming_frames().pop_for(std::chrono::seconds(5));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->chars(), "F4");
}

// A record waiting at the head of the channel is no frame: the receiver's "a frame is waiting"
// (which holds back its acknowledgement) must not count it, or a sender with a full window and
// a receiver waiting for its next frame would wait for each other.
TEST(ChannelTransport, DirectReaderCountsOnlyFrames) {
  auto [mine, peer] = pair();
  ASSERT_TRUE(mine->inject(as_bytes("{1}")));
  ChannelTransport t(mine);
  ChannelTransport::DirectReader direct(t);
  EXPECT_FALSE(t.frame_waiting());
  auto c = t.controls().pop_for(std::chrono::seconds(5));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->chars(), "{1}");
  ASSERT_TRUE(peer->send(Context(), as_bytes("{2}")));
  ASSERT_TRUE(peer->send(Context(), as_bytes("F1")));
  EXPECT_TRUE(eventually([&] { return t.frame_waiting(); }));
  auto f = t.next_frame(Context());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->chars(), "F1");
  c = t.controls().pop_for(std::chrono::seconds(5));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->chars(), "{2}");
}

// A record that finds the control queue full stalls the reader; when the reader's context ends
// meanwhile, the record is kept for the next reader rather than lost.
TEST(ChannelTransport, DirectReaderStalledOnAFullControlQueue) {
  auto [mine, peer] = pair();
  ChannelTransport t(mine);
  ChannelTransport::DirectReader direct(t);
  for (size_t i = 0; i <= kControlQueueCapacity; ++i) {
    ASSERT_TRUE(peer->send(Context(), as_bytes("{" + std::to_string(i) + "}")));
  }
  ASSERT_TRUE(peer->send(Context(), as_bytes("F1")));
  auto [ctx, cancel] =
      Context::with_timeout(Context(), std::chrono::milliseconds(200), real_steady_clock());
  EXPECT_EQ(code_of(t.next_frame(ctx)), kContextDeadlineExceeded);
  cancel();
  for (size_t i = 0; i < kControlQueueCapacity; ++i) {
    auto c = t.controls().pop_for(std::chrono::seconds(5));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->chars(), "{" + std::to_string(i) + "}");
  }
  auto f = t.next_frame(Context());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->chars(), "F1");
  auto last = t.controls().pop_for(std::chrono::seconds(5));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->chars(), "{" + std::to_string(kControlQueueCapacity) + "}");
}

TEST(FrameIo, ReceiveControlFrame) {
  auto [mine, peer] = pair();
  ChannelTransport t(mine);
  Offer upper = kOffer;
  upper.transfer_id = "00112233445566778899AABBCCDDEEFF";
  // An offer whose id is written in upper case still matches its frames.
  ASSERT_TRUE(peer->send(Context(), frame_bytes(kFrameAck, kOffer.transfer_id)));
  auto f = receive_control_frame(Context(), t, upper);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kFrameAck);
  // A frame of another transfer is an error, not skipped.
  ASSERT_TRUE(peer->send(Context(), frame_bytes(kFrameAck, "ffffffffffffffffffffffffffffffff")));
  ASSERT_TRUE(peer->send(Context(), frame_bytes(kFrameAck, kOffer.transfer_id)));
  EXPECT_EQ(code_of(receive_control_frame(Context(), t, kOffer)), kErrFrameInvalid);
  EXPECT_TRUE(receive_control_frame(Context(), t, kOffer));
  ASSERT_TRUE(peer->send(Context(), as_bytes("F garbage")));
  EXPECT_EQ(code_of(receive_control_frame(Context(), t, kOffer)), kErrFrameInvalid);

  auto [ctx, cancel] = Context::with_cancel(Context());
  std::thread later([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  EXPECT_EQ(code_of(receive_control_frame(ctx, t, kOffer)), kContextCanceled);
  later.join();
  // Even with a frame waiting, an ended context wins.
  ASSERT_TRUE(peer->send(Context(), frame_bytes(kFrameAck, kOffer.transfer_id)));
  while (t.incoming_frames().size() == 0) std::this_thread::yield();
  EXPECT_EQ(code_of(receive_control_frame(ctx, t, kOffer)), kContextCanceled);
}

TEST(FrameIo, NotifyTransferFailure) {
  struct Case {
    Error err;
    std::optional<std::string> sent;
  } cases[] = {
      {Error(kErrDigestMismatch), "TRANSFER_FAILED"},
      {Error::wrap("PLATFORM_FILE_IO_FAILED", Error(kErrSourceChanged)), "SOURCE_CHANGED"},
      {Error(kErrOffsetInvalid), "TRANSFER_FAILED"},
      {Error(kErrPeerFailed), std::nullopt},
      {Error(kErrPeerSourceChanged), std::nullopt},
      {Error(kErrCancelled), std::nullopt},
      {Error(kContextCanceled), std::nullopt},
      {Error::wrap(kErrTransportClosed, Error("PAYLOAD_CHANNEL_CLOSED")), std::nullopt},
  };
  for (const auto& c : cases) {
    auto [mine, peer] = pair();
    notify_transfer_failure(Context(), *mine, kOffer, c.err, real_steady_clock());
    auto got = mine->sent();
    if (!c.sent) {
      EXPECT_TRUE(got.empty()) << c.err.text();
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.err.text();
    auto f = decode_data_frame(got[0]);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, kFrameAbort);
    EXPECT_EQ(f->payload.chars(), *c.sent);
  }
  // Nothing once the context has ended.
  auto [mine, peer] = pair();
  auto [ctx, cancel] = Context::with_cancel(Context());
  cancel();
  notify_transfer_failure(ctx, *mine, kOffer, Error(kErrDigestMismatch), real_steady_clock());
  EXPECT_TRUE(mine->sent().empty());
}

TEST(FrameIo, SendFailures) {
  auto [mine, peer] = pair();
  mine->fail_next("PAYLOAD_COUNTER_EXHAUSTED");
  auto r = send_ack_frame(Context(), *mine, kOffer, 1);
  EXPECT_EQ(code_of(r), kErrTransportClosed);
  EXPECT_TRUE(r.error().is("PAYLOAD_COUNTER_EXHAUSTED"));
  // The caller's own cancellation passes through.
  auto [ctx, cancel] = Context::with_cancel(Context());
  cancel();
  EXPECT_EQ(code_of(send_ack_frame(ctx, *mine, kOffer, 1)), kContextCanceled);
}

TEST(FrameIo, CancelSendsAnAbortWithoutAReason) {
  auto [mine, peer] = pair();
  ASSERT_TRUE(cancel(Context(), *mine, kOffer));
  auto f = decode_data_frame(mine->sent().at(0));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, kFrameAbort);
  EXPECT_EQ(peer_cancel_error(*f).code(), kErrCancelled);
  Offer bad = kOffer;
  bad.name = "..";
  EXPECT_EQ(code_of(cancel(Context(), *mine, bad)), kErrNameInvalid);
  EXPECT_EQ(mine->sent().size(), 1u);
}

}  // namespace
}  // namespace cadrem::filetransfer
