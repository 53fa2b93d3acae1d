/*
 * Plays the receiving side by hand against the windowed sender. A test calls make() to write a
 * source file and build its offer and peer, then start() to send on a second thread, while the
 * test thread reads frames and answers with acks, aborts or the completion. outcome() waits for
 * that thread, and must come before the file, offer or peer is replaced. The expected data offset
 * carries over from one read to the next, so a resumed transfer has to set it first.
 */
#include "transfer/filetransfer/sender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "core/encoding.h"
#include "core/testing.h"
#include "crypto/crypto.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/testing/ftpair.h"
#include "transfer/filetransfer/testing/scripted_peer.h"

namespace cadrem::filetransfer {
namespace {

using test_support::code_of;
using testing::ScriptedPeer;
using testing::TempHome;
using namespace std::chrono_literals;

// A sender of a 40-chunk file (chunks of 100 bytes) with the test as its receiver.
class Sender : public ::testing::Test {
 protected:
  // Can be called several times in a test, each time with a new peer and cleared reports. The
  // chunk size is changed before the peer is built, so both sides work from the same offer.
  void make(uint64_t size, uint32_t chunk = 100) {
    path = home.path("src.bin");
    testing::write_pattern(path, size);
    content = testing::read_text(path);
    auto o = testing::prepare(path);
    ASSERT_TRUE(o);
    offer = *o;
    offer.chunk_bytes = chunk;
    peer = std::make_unique<ScriptedPeer>(offer);
    next_offset = 0;
    std::lock_guard lock(mu);
    reports.clear();
  }
  void start(uint64_t resume = 0, std::string prefix = "", int window = kSendWindow,
             PhaseFn phase = nullptr) {
    // The arguments are copied into the task, but path, offer and peer are read through this on
    // the second thread, so they must stay unchanged until the outcome is taken.
    result = std::async(std::launch::async, [=, this] {
      return send_with_window_progress(
          Context(), peer->transport(), path, offer, resume, prefix,
          [this](const Progress& p) {
            std::lock_guard lock(mu);
            reports.push_back(p);
          },
          phase, window, real_steady_clock());
    });
  }
  // Reads `n` data frames and checks each one's place and bytes.
  void expect_data(int n) {
    // Each payload is compared with the source bytes at the expected place, so a lost, repeated or
    // reordered frame fails here.
    for (int i = 0; i < n; ++i) {
      auto f = peer->next();
      ASSERT_TRUE(f) << "frame " << i;
      ASSERT_EQ(f->kind, kFrameData);
      EXPECT_EQ(f->offset, next_offset);
      EXPECT_EQ(f->payload.chars(), content.substr(next_offset, f->payload.size()));
      next_offset += f->payload.size();
    }
  }
  // Waits 30 ms for a frame; one that does arrive is consumed.
  bool quiet() { return !peer->next(30ms); }
  // A future gives its value once, so call this once per start().
  Status outcome() { return result.get(); }
  void expect_abort(std::string_view reason) {
    auto f = peer->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, kFrameAbort);
    EXPECT_EQ(f->payload.chars(), reason);
  }

  TempHome home;
  std::string path, content;
  Offer offer;
  std::unique_ptr<ScriptedPeer> peer;
  std::future<Status> result;
  uint64_t next_offset = 0;
  std::mutex mu;
  std::vector<Progress> reports;
};

TEST_F(Sender, WindowAndAcks) {
  // 40 frames, 8 more than the window holds.
  make(4000);
  start();
  expect_data(32);  // the whole window before the first ack is read
  EXPECT_TRUE(quiet());
  peer->send(kFrameAck, 100);  // one frame acknowledged lets one more out
  expect_data(1);
  EXPECT_TRUE(quiet());
  peer->send(kFrameAck, 600);  // frames 2 to 6 at once: five more
  expect_data(5);
  peer->send(kFrameAck, 600);  // a repeat changes nothing
  EXPECT_TRUE(quiet());
  // 32 + 1 + 5 = 38 frames are out, ending at 3800. This ack clears them all, and the last two
  // follow.
  peer->send(kFrameAck, 3800);
  expect_data(2);
  peer->send(kFrameAck, 4000);
  // The end frame waits for the ack of the last byte, not merely for the last data frame to be
  // sent.
  auto end = peer->next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, kFrameEnd);
  EXPECT_EQ(end->offset, 4000u);
  EXPECT_EQ(hex_encode(end->digest.view()), offer.sha256);
  peer->send(kFrameAck, 4000);  // late: ignored
  peer->send(kFrameComplete, 4000);
  auto ack = peer->next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->kind, kFrameCompleteAck);
  EXPECT_EQ(ack->offset, 4000u);
  EXPECT_TRUE(outcome());
  std::lock_guard lock(mu);
  EXPECT_EQ(reports.front().phase, kPhaseSending);
  EXPECT_EQ(reports.front().bytes, 0u);
  EXPECT_EQ(reports.back().phase, kPhaseComplete);
  // The sender's own records have no id or total; finding them here shows that the reports went
  // through resume_reporter().
  EXPECT_EQ(reports.back().transfer_id, offer.transfer_id);
  EXPECT_EQ(reports.back().total, 4000u);
}

TEST_F(Sender, AckFaults) {
  struct Case {
    const char* what;
    uint64_t ack;
  } cases[] = {{"mid-frame", 150}, {"beyond what was sent", 3300}, {"beyond the size", 4100}};
  // After 32 frames 3200 bytes are out. An ack of 3300 lies on a frame boundary and within the
  // size, so only the comparison with what was sent can refuse it.
  for (const auto& c : cases) {
    make(4000);
    start();
    expect_data(32);
    peer->send(kFrameAck, c.ack);
    EXPECT_EQ(code_of(outcome()), kErrOffsetInvalid) << c.what;
    expect_abort(kAbortTransferFailed);
  }
  make(4000);
  start();
  expect_data(32);
  // The first ack frees two places, and the sender fills both before it reads the second, hence
  // the two frames expected below.
  peer->send(kFrameAck, 200);
  peer->send(kFrameAck, 100);  // going back
  expect_data(2);
  EXPECT_EQ(code_of(outcome()), kErrOffsetInvalid);
}

TEST_F(Sender, UnexpectedFramesAndAborts) {
  make(4000);
  start();
  expect_data(32);
  // Valid in itself, but while data is being streamed only acks and aborts are accepted.
  peer->send(kFrameComplete, 4000);  // before the end
  EXPECT_EQ(code_of(outcome()), kErrFrameInvalid);
  expect_abort(kAbortTransferFailed);

  // An abort without a reason while frames are in flight: cancelled, nothing sent back.
  make(4000);
  start();
  expect_data(32);
  peer->send(kFrameAbort, 0);
  EXPECT_EQ(code_of(outcome()), kErrCancelled);
  EXPECT_TRUE(quiet());

  make(200);
  start();
  expect_data(2);
  peer->send(kFrameAck, 200);
  ASSERT_EQ(peer->next()->kind, kFrameEnd);
  // One byte short of the size: the completion must name the exact size.
  peer->send(kFrameComplete, 199);
  EXPECT_EQ(code_of(outcome()), kErrOffsetInvalid);
}

TEST_F(Sender, EmptyFileAndWholeFilePrefix) {
  // With size 0 there is no data frame and no ack to wait for.
  make(0);
  start();
  auto end = peer->next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, kFrameEnd);
  EXPECT_EQ(hex_encode(end->digest.view()), hex_encode(crypto::sha256({})));
  peer->send(kFrameComplete, 0);
  EXPECT_EQ(peer->next()->kind, kFrameCompleteAck);
  EXPECT_TRUE(outcome());

  // Resuming at the size: the whole file is the prefix and the end frame follows at once.
  make(4000);
  std::vector<Progress> phases;
  // The phase function fills a local vector from the sender's thread, so the vector is read only
  // after outcome() has joined it.
  start(4000, hex_encode(crypto::sha256(as_bytes(content))), kSendWindow,
        [&](const Progress& p) -> Status {
          phases.push_back(p);
          return ok();
        });
  ASSERT_EQ(peer->next()->kind, kFrameEnd);
  peer->send(kFrameComplete, 4000);
  EXPECT_EQ(peer->next()->kind, kFrameCompleteAck);
  EXPECT_TRUE(outcome());
  // One record for the hashed prefix, read in a single step, and one for the ready source.
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0].phase, kPhaseVerifying);
  EXPECT_EQ(phases[0].bytes, 4000u);
  // Phase records go straight to the phase function, not through the reporter, so they carry no
  // id.
  EXPECT_TRUE(phases[0].transfer_id.empty());
  EXPECT_EQ(phases[1].phase, kPhaseSourceReady);
  EXPECT_EQ(phases[1].bytes, 4000u);
  std::lock_guard lock(mu);
  for (const auto& p : reports) EXPECT_EQ(p.resumed_bytes, 4000u);
}

TEST_F(Sender, ResumesAfterAMatchingPrefix) {
  make(4000);
  start(1000, hex_encode(crypto::sha256(as_bytes(content.substr(0, 1000)))));
  // Reading starts behind the prefix, which the sender hashes but does not send.
  next_offset = 1000;
  // (4000 - 1000) / 100 = 30 frames, which fit into the window of 32 without an ack; the single
  // ack below then covers them all.
  expect_data(30);
  peer->send(kFrameAck, 4000);
  EXPECT_EQ(peer->next()->kind, kFrameEnd);
  peer->send(kFrameComplete, 4000);
  EXPECT_EQ(peer->next()->kind, kFrameCompleteAck);
  EXPECT_TRUE(outcome());
}

TEST_F(Sender, RefusedStarts) {
  make(4000);
  std::string upper = hex_encode(crypto::sha256(as_bytes(content.substr(0, 1000))));
  // The same digest in upper case is refused, because the prefix is compared letter for letter.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  start(1000, upper);
  EXPECT_EQ(code_of(outcome()), kErrCheckpointInvalid);
  expect_abort(kAbortTransferFailed);

  // One byte past the size is refused before the prefix is hashed, so the empty digest is not
  // looked at.
  start(4001, "");
  EXPECT_EQ(code_of(outcome()), kErrOffsetInvalid);
  expect_abort(kAbortTransferFailed);

  // A phase function's failure ends the transfer.
  start(1000, "", kSendWindow, [](const Progress&) -> Status { return fail("PHASE_FAILED"); });
  EXPECT_EQ(code_of(outcome()), "PHASE_FAILED");
  expect_abort(kAbortTransferFailed);

  // Window and offer faults are refused before the file is looked at; the peer hears nothing.
  for (int window : {0, 33}) {
    EXPECT_EQ(
        code_of(send_with_window_progress(Context(), peer->transport(), "/nonexistent", offer, 0,
                                          "", nullptr, nullptr, window, real_steady_clock())),
        kErrStateInvalid);
  }
  Offer bad = offer;
  bad.sha256 = "x";
  EXPECT_EQ(code_of(send_with_window_progress(Context(), peer->transport(), path, bad, 0, "",
                                              nullptr, nullptr, 32, real_steady_clock())),
            kErrOfferInvalid);
  EXPECT_TRUE(quiet());
}

TEST_F(Sender, SourceThatChanged) {
  make(4000);
  // Bytes and size stay the same; the name alone no longer matches the offer, and the abort gives
  // the changed source as its reason.
  ASSERT_EQ(::rename(path.c_str(), home.path("renamed.bin").c_str()), 0);
  path = home.path("renamed.bin");
  start();
  EXPECT_EQ(code_of(outcome()), kErrSourceChanged);
  expect_abort(kAbortSourceChanged);

  // The same bytes with a new modification time: found after the last data frame.
  make(4000);
  start();
  expect_data(32);
  // Leaves the access time alone and sets only the modification time. The content still matches
  // the offered digest, so only the comparison of file times can find this.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  peer->send(kFrameAck, 3200);
  // The remaining 40 - 32 = 8 frames still go out, as the source is not checked again until all
  // data is acknowledged.
  expect_data(8);
  peer->send(kFrameAck, 4000);
  EXPECT_EQ(code_of(outcome()), kErrSourceChanged);
  expect_abort(kAbortSourceChanged);  // and no end frame before it
}

TEST_F(Sender, UnconfirmedCompletion) {
  make(100);
  start();
  expect_data(1);
  peer->send(kFrameAck, 100);
  ASSERT_EQ(peer->next()->kind, kFrameEnd);
  // Set after the end frame has been read and before the completion is sent, so that the failure
  // hits the sender's complete-ack and nothing earlier.
  peer->fail_engine_next("PAYLOAD_CHANNEL_CLOSED");
  peer->send(kFrameComplete, 100);
  EXPECT_EQ(code_of(outcome()), kErrPeerUnconfirmed);
  EXPECT_TRUE(quiet());  // the receiver holds the file: no abort
  std::lock_guard lock(mu);
  // The last report says complete and carries the error, so a listener has to look at both fields.
  EXPECT_EQ(reports.back().phase, kPhaseComplete);
  EXPECT_EQ(reports.back().error, kErrPeerUnconfirmed);
}

}  // namespace
}  // namespace cadrem::filetransfer
