/*
 * Plays the sending side by hand against the checkpointed receiver and checks its frames, its
 * result and the files it leaves. Each test fills in the offer, calls start() to open a checkpoint
 * and a new scripted peer, then run() to receive on a second thread while the test thread sends
 * frames and reads the answers. Taking the result joins the two threads again. The hooks run
 * during the receive, so the flags they share with the test are atomic and the reports sit behind
 * a mutex.
 */
#include "transfer/filetransfer/receiver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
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

// A checkpointed receiver of a 2,000-byte file in chunks of 100, with the test as its sender.
class Receiver : public ::testing::Test {
 protected:
  // The bytes follow i * 7 modulo 256, so all twenty 100-byte chunks differ from one another and a
  // chunk written in the wrong place changes the digest. Context and canceler are made once here,
  // not in start(): after cancel() a later run in the same test would begin cancelled.
  Receiver() {
    content.resize(2000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    offer = Offer{"00112233445566778899aabbccddeeff", "got.bin", content.size(),
                  hex_encode(crypto::sha256(as_bytes(content))), 100};
    target = home.path("in/got.bin");
    std::tie(ctx, cancel) = Context::with_cancel(Context());
  }
  // Changes to the offer or content must come before this call, since the checkpoint and the peer
  // are built from the offer. A second call replaces both, so the earlier run's result has to be
  // taken first: its thread uses them through plain pointers and references.
  void start() {
    auto cp = open_checkpoint(Context(), target, nullptr, offer);
    ASSERT_TRUE(cp) << cp.error().text();
    checkpoint = std::move(*cp);
    paths = checkpoint->paths();
    peer = std::make_unique<ScriptedPeer>(offer);
  }
  // Needs start() first. The create function hands out the file the checkpoint already holds, as
  // the receiver requires when it is given a checkpoint.
  void run() {
    hooks.report = [this](const Progress& p) {
      // Runs outside the lock and before the report is stored, so a test can cancel at an exact
      // point of the transfer.
      if (on_report) on_report(p);
      std::lock_guard lock(mu);
      reports.push_back(p);
    };
    hooks.discard_requested = [this] { return discard.load(); };
    hooks.clear_prefix_phase = [this] { ++cleared; };
    result = std::async(std::launch::async, [this] {
      auto file = checkpoint->file();
      return receive_with_state_and_prefix_phase(
          ctx, peer->transport(), offer, target,
          [file](const std::string&) -> Result<std::shared_ptr<ReceiveFile>> { return file; },
          checkpoint.get(), hooks, real_steady_clock());
    });
  }
  // Both bounds should be multiples of the chunk size: send_data(0, 150) would send the frames at
  // 0 and 100, 200 bytes in all. Only the end of the content shortens a frame.
  void send_data(uint64_t from, uint64_t to) {
    for (uint64_t at = from; at < to; at += offer.chunk_bytes) {
      peer->send(kFrameData, at, as_bytes(std::string_view(content).substr(at, offer.chunk_bytes)));
    }
  }
  void send_end() {
    auto d = crypto::sha256(as_bytes(content));
    peer->send(kFrameEnd, content.size(), {}, ByteView(d.data(), d.size()));
  }
  // Acks up to `offset`, skipping earlier ones.
  void expect_ack(uint64_t offset) {
    // Without cumulative acks each frame has its own, so waiting for 2000 reads 100, 200 and so on
    // first. An ack past the wanted offset fails at once instead of waiting for one that cannot
    // come. A failed ASSERT leaves only this helper, not the test.
    while (true) {
      auto f = peer->next();
      ASSERT_TRUE(f) << "no ack at " << offset;
      ASSERT_EQ(f->kind, kFrameAck);
      if (f->offset == offset) return;
      ASSERT_LT(f->offset, offset);
    }
  }
  // Looks at the very next frame, so the acks before it must already have been read.
  void expect_abort(std::string_view reason) {
    auto f = peer->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, kFrameAbort);
    EXPECT_EQ(f->payload.chars(), reason);
  }
  bool checkpoint_kept() {
    return testing::exists(paths.partial) && testing::exists(paths.journal);
  }
  // Lists the whole target folder: an empty result proves that target, partial file and journal
  // are all gone.
  std::vector<std::string> folder() { return testing::entries(home.path("in")); }

  TempHome home;
  std::string content, target;
  Offer offer;
  Context ctx;
  Canceler cancel;
  std::unique_ptr<ReceiveCheckpoint> checkpoint;
  CheckpointPaths paths;
  std::unique_ptr<ScriptedPeer> peer;
  ReceiveHooks hooks;
  std::function<void(const Progress&)> on_report;
  std::atomic<bool> discard{false};
  std::atomic<int> cleared{0};
  // Guards reports, which the report hook appends to during the receive.
  std::mutex mu;
  std::vector<Progress> reports;
  std::future<Status> result;
};

TEST_F(Receiver, ReceivesVerifiesCommitsAndConfirms) {
  start();
  run();
  send_data(0, 2000);
  expect_ack(2000);
  send_end();
  auto complete = peer->next();
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->kind, kFrameComplete);
  EXPECT_EQ(complete->offset, 2000u);
  // Committed before the confirmation: the file is already in place.
  EXPECT_EQ(testing::read_text(target), content);
  peer->send(kFrameCompleteAck, 2000);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(folder(), std::vector<std::string>{"got.bin"});
  // Twenty data frames and an end frame arrived, yet the prefix phase was cleared once.
  EXPECT_EQ(cleared.load(), 1);
  std::lock_guard lock(mu);
  ASSERT_GE(reports.size(), 3u);
  // The complete phase is reported twice in a row, so a listener must accept it more than once.
  EXPECT_EQ(reports[reports.size() - 2].phase, kPhaseComplete);
  EXPECT_EQ(reports.back().phase, kPhaseComplete);
}

// The write system calls this process has made so far.
uint64_t write_calls() {
  // Linux keeps these counters per process, over all threads, so only the difference between two
  // readings means anything. The file has one "key: value" pair per line, which is why the key
  // includes the colon. Returns 0 when the file or the entry is absent.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return 0;
}

TEST_F(Receiver, GathersFramesIntoFewWrites) {
  // 400 frames: written one by one they would take 400 calls; gathered, the file takes one
  // (the rest is the journal and the in-memory link).
  content.resize(40'000);
  // Size and digest must follow the new content before start(), or the end frame would not match
  // the offer.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  offer.size = content.size();
  offer.sha256 = hex_encode(crypto::sha256(as_bytes(content)));
  start();
  run();
  const uint64_t before = write_calls();
  // Ten frames go out per round, and the next round waits for their last ack. All 400 frames are
  // acknowledged this way while the writes stay few, so an ack must not force a write of its own.
  for (uint64_t at = 0; at < content.size(); at += 1000) {
    send_data(at, at + 1000);
    expect_ack(at + 1000);
  }
  send_end();
  auto complete = peer->next();
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->kind, kFrameComplete);
  EXPECT_EQ(testing::read_text(target), content);
  // Half of the 400 calls that one write per frame would need, which leaves room for the journal
  // and the link.
  EXPECT_LT(write_calls() - before, 200u);
  peer->send(kFrameCompleteAck, content.size());
  EXPECT_TRUE(result.get());
}

TEST_F(Receiver, AcknowledgesEveryFrameWithoutTheCapability) {
  start();
  run();
  // Reads each ack directly, because expect_ack would skip over extra ones and hide a wrong count.
  for (uint64_t at = 0; at < 500; at += 100) {
    send_data(at, at + 100);
    auto f = peer->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, kFrameAck);
    EXPECT_EQ(f->offset, at + 100);
  }
  cancel();
  EXPECT_EQ(code_of(result.get()), kContextCanceled);
}

TEST_F(Receiver, CumulativeAcksWhileTheQueueIsFull) {
  offer.cumulative_ack = true;
  start();
  // Twenty frames wait before the receiver reads the first: it acknowledges every 8 chunks
  // and the last byte.
  for (uint64_t at = 0; at < 2000; at += 100) {
    peer->inject(kFrameData, at, as_bytes(std::string_view(content).substr(at, 100)));
  }
  while (peer->transport().incoming_frames().size() < 20) std::this_thread::yield();
  // Started only once all twenty frames are queued; otherwise the acks could depend on how fast
  // frames arrive.
  run();
  std::vector<uint64_t> acks;
  for (int i = 0; i < 3; ++i) acks.push_back(peer->next()->offset);
  // Eight chunks of 100 end at 800, sixteen at 1600, and the last four are acknowledged at the
  // file's end, 2000.
  EXPECT_EQ(acks, (std::vector<uint64_t>{800, 1600, 2000}));
  send_end();
  ASSERT_EQ(peer->next()->kind, kFrameComplete);
  peer->send(kFrameCompleteAck, 2000);
  EXPECT_TRUE(result.get());
}

TEST_F(Receiver, ProtocolFaultsDiscardTheCheckpoint) {
  // Each case breaks one rule. In the last, a frame of the allowed length starts at the expected
  // offset 1950, but 1950 + 100 = 2050 passes the size of 2000.
  struct Case {
    const char* what;
    uint64_t good;  // bytes sent correctly first
    uint64_t offset;
    size_t length;
  } cases[] = {
      {"repeats the offset", 100, 0, 100},
      {"skips ahead", 100, 200, 100},
      {"more than a chunk", 100, 100, 101},
      {"past the size", 1950, 1950, 100},
  };
  for (const auto& c : cases) {
    start();
    run();
    // Steps of 50 reach 1950, which steps of 100 would miss; they also show that frames shorter
    // than a chunk are accepted.
    for (uint64_t at = 0; at < c.good; at += 50) {
      peer->send(kFrameData, at, as_bytes(std::string_view(content).substr(at, 50)));
    }
    expect_ack(c.good);
    std::string bytes(c.length, 'q');
    peer->send(kFrameData, c.offset, as_bytes(bytes));
    EXPECT_EQ(code_of(result.get()), kErrOffsetInvalid) << c.what;
    expect_abort(kAbortTransferFailed);
    EXPECT_EQ(folder(), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(Receiver, VerificationFaults) {
  // An end frame before the last byte.
  start();
  run();
  send_data(0, 1000);
  expect_ack(1000);
  // The end frame itself is correct in size and digest, but only 1000 bytes have arrived. This
  // counts as a digest mismatch, not as an offset fault.
  send_end();
  EXPECT_EQ(code_of(result.get()), kErrDigestMismatch);
  expect_abort(kAbortTransferFailed);
  EXPECT_EQ(folder(), std::vector<std::string>{});

  // All bytes, but the end frame's digest is another.
  start();
  run();
  send_data(0, 2000);
  expect_ack(2000);
  Bytes wrong(32, 0);
  peer->send(kFrameEnd, 2000, {}, wrong);
  EXPECT_EQ(code_of(result.get()), kErrDigestMismatch);
  expect_abort(kAbortTransferFailed);

  // A frame of a kind the sender never sends.
  start();
  run();
  // Acks travel from the receiver to the sender, so one arriving here is refused even as the first
  // frame.
  peer->send(kFrameAck, 0);
  EXPECT_EQ(code_of(result.get()), kErrFrameInvalid);
  expect_abort(kAbortTransferFailed);
  EXPECT_EQ(folder(), std::vector<std::string>{});
}

TEST_F(Receiver, UpperCaseOfferDigestVerifies) {
  // Hex digits may come in either case in an offer, so the comparison at the end has to ignore it.
  for (char& c : offer.sha256) c = static_cast<char>(std::toupper(c));
  start();
  run();
  send_data(0, 2000);
  expect_ack(2000);
  send_end();
  ASSERT_EQ(peer->next()->kind, kFrameComplete);
  peer->send(kFrameCompleteAck, 2000);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(testing::read_text(target), content);
}

TEST_F(Receiver, InterruptionsKeepTheCheckpoint) {
  // The link drops.
  start();
  run();
  send_data(0, 500);
  expect_ack(500);
  peer->close_link();
  EXPECT_EQ(code_of(result.get()), kErrTransportClosed);
  EXPECT_TRUE(checkpoint_kept());

  // The same with a discard requested: both files go.
  discard = true;
  // The files kept by the first part are still in the folder, so the empty folder below shows that
  // retained state goes too.
  start();
  run();
  peer->close_link();
  EXPECT_EQ(code_of(result.get()), kErrTransportClosed);
  EXPECT_EQ(folder(), std::vector<std::string>{});
  // Reset so that the removal below is due to the abort alone.
  discard = false;

  // An abort from the sender: nothing is kept and nothing is sent back.
  start();
  run();
  send_data(0, 200);
  expect_ack(200);
  peer->send(kFrameAbort, 0, as_bytes(kAbortSourceChanged));
  EXPECT_EQ(code_of(result.get()), kErrPeerSourceChanged);
  EXPECT_FALSE(peer->next(30ms));
  EXPECT_EQ(folder(), std::vector<std::string>{});
}

TEST_F(Receiver, ContextEndingBeforeTheCommit) {
  start();
  // Cancels from within the report of the last byte, when all data is in but nothing has been
  // committed.
  on_report = [this](const Progress& p) {
    if (p.phase == kPhaseReceiving && p.bytes == 2000) cancel();
  };
  run();
  send_data(0, 2000);
  expect_ack(2000);
  send_end();
  EXPECT_EQ(code_of(result.get()), kContextCanceled);
  EXPECT_FALSE(testing::exists(target));
  EXPECT_TRUE(checkpoint_kept());  // resumable: nothing was committed
}

TEST_F(Receiver, ContextEndingAfterTheCommitStartedStillConfirms) {
  start();
  // The counterpart of the test above: once the complete phase is reported, cancelling no longer
  // stops the transfer, and the final handshake still runs.
  on_report = [this](const Progress& p) {
    if (p.phase == kPhaseComplete) cancel();
  };
  run();
  send_data(0, 2000);
  expect_ack(2000);
  send_end();
  ASSERT_EQ(peer->next()->kind, kFrameComplete);
  peer->send(kFrameCompleteAck, 2000);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(folder(), std::vector<std::string>{"got.bin"});
}

TEST_F(Receiver, TargetCreatedBeforeTheCommit) {
  start();
  run();
  send_data(0, 2000);
  expect_ack(2000);
  // The name was free when the checkpoint was opened and is taken only after the last ack, so the
  // commit itself has to notice it.
  testing::write_pattern(target, 3, 9);
  std::string other = testing::read_text(target);
  send_end();
  EXPECT_EQ(code_of(result.get()), kErrTargetExists);
  expect_abort(kAbortTransferFailed);
  EXPECT_EQ(testing::read_text(target), other);
  EXPECT_TRUE(checkpoint_kept());
}

TEST_F(Receiver, CommitRefusesWhatWasPutUnderThePartialName) {
  // While data flows, another process renames the partial file away and puts something else
  // under its name; the commit must not make that the target.
  using Swap = std::function<int(const char* outside, const char* partial)>;
  const struct {
    const char* what;
    Swap swap;
  } cases[] = {
      {"a symbolic link to a file elsewhere", [](auto o, auto p) { return ::symlink(o, p); }},
      {"a second name of a file elsewhere", [](auto o, auto p) { return ::link(o, p); }},
  };
  const std::string outside = home.path("outside.txt");
  const std::string moved = home.path("in/moved");
  for (const auto& c : cases) {
    start();
    run();
    send_data(0, 2000);
    expect_ack(2000);
    // The same size as the offered file, so a comparison of sizes would not tell the two apart.
    testing::write_pattern(outside, 2000, 5);
    const std::string before = testing::read_text(outside);
    // The name must be free first: symlink and link both fail on an existing one. In the second
    // case the newcomer is an ordinary regular file, so its type does not give it away either.
    ASSERT_EQ(::rename(paths.partial.c_str(), moved.c_str()), 0);
    ASSERT_EQ(c.swap(outside.c_str(), paths.partial.c_str()), 0) << c.what;
    send_end();
    EXPECT_EQ(code_of(result.get()), kErrCheckpointInvalid) << c.what;
    expect_abort(kAbortTransferFailed);
    EXPECT_FALSE(testing::exists(target)) << c.what;
    EXPECT_EQ(testing::read_text(outside), before) << c.what;
    EXPECT_TRUE(testing::exists(paths.journal)) << c.what;  // kept, as after any local failure
    // Clears the kept journal and the swapped files, so that the next case starts afresh.
    // Unlinking the symbolic link removes the link, not the file it leads to.
    for (const std::string& p : {paths.partial, paths.journal, moved, outside}) ::unlink(p.c_str());
  }
}

TEST_F(Receiver, SpentBudgetKeepsTheCheckpoint) {
  start();
  CheckpointState s = checkpoint->state();
  // Marks the whole frame budget as used in the published state, which spares the test from
  // sending that many frames.
  s.frame_budget_used = s.frame_budget;
  ASSERT_TRUE(checkpoint->publish(s, false));
  run();
  send_data(0, 100);
  EXPECT_EQ(code_of(result.get()), kErrFrameBudgetExhausted);
  expect_abort(kAbortTransferFailed);
  EXPECT_TRUE(checkpoint_kept());
}

TEST_F(Receiver, UnconfirmedCommit) {
  start();
  run();
  send_data(0, 2000);
  expect_ack(2000);
  send_end();
  ASSERT_EQ(peer->next()->kind, kFrameComplete);
  peer->send(kFrameAck, 2000);  // anything but the complete-ack
  EXPECT_EQ(code_of(result.get()), kErrPeerUnconfirmed);
  // The file is already under its target name, so an abort would tell the sender something untrue.
  EXPECT_FALSE(peer->next(30ms));
  // Partial file and journal are gone although the call returned an error, because the commit
  // itself succeeded.
  EXPECT_EQ(folder(), std::vector<std::string>{"got.bin"});
}

}  // namespace
}  // namespace cadrem::filetransfer
