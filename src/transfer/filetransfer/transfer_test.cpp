// Whole transfers between the windowed sender and the checkpointed receiver over the in-memory
// pair, with real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/encoding.h"
#include "core/testing.h"
#include "crypto/crypto.h"
#include "platform/files/directory.h"
#include "transfer/filetransfer/checkpoint.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/journal.h"
#include "transfer/filetransfer/testing/ftpair.h"

namespace cadrem::filetransfer {
namespace {

using test_support::code_of;
using testing::FtPairOptions;
using testing::TempHome;

constexpr uint64_t MiB = 1 << 20;

// Records the offset of every journal moved into place in a folder. Given the partial file, it
// also checks that each journal names bytes the partial file already holds.
class JournalWatch {
 public:
  JournalWatch(const std::string& dir, const std::string& journal, std::string partial = {})
      : journal_(journal), partial_(std::move(partial)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
    base_ = journal.substr(journal.rfind('/') + 1);
    thread_ = std::thread([this] { loop(); });
  }
  ~JournalWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::vector<uint64_t> offsets() {
    std::lock_guard lock(mu_);
    return offsets_;
  }
  // Waits (a generous bound) until `n` journals were seen.
  bool wait_for(size_t n) {
    std::unique_lock lock(mu_);
    return seen_.wait_for(lock, std::chrono::seconds(30), [&] { return offsets_.size() >= n; });
  }
  // Journals whose prefix digest is not that of the partial file's first `offset` bytes.
  std::vector<uint64_t> uncovered() {
    std::lock_guard lock(mu_);
    return uncovered_;
  }

 private:
  void loop() {
    alignas(inotify_event) char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        if (e->len > 0 && base_ == e->name) {
          auto j = decode_checkpoint_journal(as_bytes(testing::read_text(journal_)));
          if (j && !partial_.empty() && !covered(j->state)) {
            std::lock_guard lock(mu_);
            uncovered_.push_back(j->state.offset);
          }
          std::lock_guard lock(mu_);
          if (j && (offsets_.empty() || offsets_.back() != j->state.offset)) {
            offsets_.push_back(j->state.offset);
            seen_.notify_all();
          }
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  bool covered(const CheckpointState& s) {
    std::string prefix = testing::read_text(partial_).substr(0, s.offset);
    return prefix.size() == s.offset &&
           hex_encode(crypto::sha256(as_bytes(prefix))) == s.prefix_sha256;
  }

  std::string journal_, partial_, base_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable seen_;
  std::vector<uint64_t> offsets_, uncovered_;
  std::thread thread_;
};

class Transfer : public ::testing::Test {
 protected:
  Offer source(uint64_t size) {
    testing::write_pattern(src, size);
    auto o = testing::prepare(src);
    EXPECT_TRUE(o);
    return o ? *o : Offer{};
  }
  std::vector<std::string> in() { return testing::entries(home.path("in")); }

  TempHome home;
  std::string src = home.path("out/data.bin");
  std::string target = home.path("in/data.bin");
};

TEST_F(Transfer, TwentyMiBWithCheckpoints) {
  Offer offer = source(20 * MiB);
  ::mkdir(home.path("in").c_str(), 0700);
  JournalWatch watch(home.path("in"), checkpoint_paths(target, offer).journal);
  auto r = testing::run_ftpair(Context(), src, target, offer);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->sent) << r->sent.error().text();
  ASSERT_TRUE(r->received) << r->received.error().text();
  EXPECT_EQ(testing::read_text(target), testing::read_text(src));
  EXPECT_EQ(in(), std::vector<std::string>{"data.bin"});
  EXPECT_EQ(r->data_bytes, 20 * MiB);
  EXPECT_EQ(r->data_frames, data_frame_chunks(20 * MiB));
  // The fresh journal, then one save at the first frame end 8 MiB past the last, twice; none at
  // the end (the commit removes the journal).
  EXPECT_EQ(watch.offsets(), (std::vector<uint64_t>{0, 8'396'045, 16'792'090}));
}

// Checkpoints are saved beside the receive: every journal still names only bytes that are in the
// partial file, with their digest, and a save that fails there fails the receive as a local
// storage failure that keeps the checkpoint.
TEST_F(Transfer, CheckpointsSavedBesideTheReceive) {
  Offer offer = source(20 * MiB);
  ::mkdir(home.path("in").c_str(), 0700);
  CheckpointPaths paths = checkpoint_paths(target, offer);
  {
    JournalWatch watch(home.path("in"), paths.journal, paths.partial);
    FtPairOptions o;
    o.cut_after = 10 * MiB;
    auto r = testing::run_ftpair(Context(), src, target, offer, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(code_of(r->received), kErrTransportClosed);
    EXPECT_TRUE(watch.wait_for(2));
    EXPECT_EQ(watch.offsets(), (std::vector<uint64_t>{0, 8'396'045}));
    EXPECT_EQ(watch.uncovered(), std::vector<uint64_t>{});
  }
  // The cut receive waited for its last save: the journal holds it.
  auto journal = decode_checkpoint_journal(as_bytes(testing::read_text(paths.journal)));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->state.offset, 8'396'045u);

  // The resumed receive's save cannot replace the journal (its scratch name is taken).
  Offer again = *testing::prepare(src);
  FtPairOptions o;
  o.on_resume = [&](uint64_t, const std::string&) { ::mkdir(paths.scratch().c_str(), 0700); };
  auto r = testing::run_ftpair(Context(), src, target, again, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(code_of(r->received), platform::kExists);
  EXPECT_TRUE(testing::exists(paths.partial));
  journal = decode_checkpoint_journal(as_bytes(testing::read_text(paths.journal)));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->state.offset, 8'396'045u);
}

TEST_F(Transfer, EveryFrameAcknowledgedWithoutCumulativeAcks) {
  Offer offer = source(MiB);
  FtPairOptions o;
  o.cumulative_ack = false;
  auto r = testing::run_ftpair(Context(), src, target, offer, o);
  ASSERT_TRUE(r && r->sent && r->received);
  EXPECT_EQ(r->acks, r->data_frames);
}

TEST_F(Transfer, CutAndResumed) {
  const uint64_t size = 100 * MiB;
  Offer offer = source(size);
  FtPairOptions cut;
  cut.cut_after = 30 * MiB;
  auto first = testing::run_ftpair(Context(), src, target, offer, cut);
  ASSERT_TRUE(first);
  EXPECT_EQ(code_of(first->received), kErrTransportClosed);
  EXPECT_EQ(code_of(first->sent), kErrTransportClosed);
  CheckpointPaths paths = checkpoint_paths(target, offer);
  auto journal = decode_checkpoint_journal(as_bytes(testing::read_text(paths.journal)));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->state.offset, 25'188'135u);  // the third save
  EXPECT_EQ(journal->state.frame_budget, 21'206u);
  EXPECT_EQ(journal->state.frame_budget_used, 4'096u);

  // The same content offered again under a new id resumes there and sends only the rest.
  auto again = testing::prepare(src);
  ASSERT_TRUE(again);
  ASSERT_NE(again->transfer_id, offer.transfer_id);
  FtPairOptions watch;
  std::string prefix;
  watch.on_resume = [&](uint64_t, const std::string& p) { prefix = p; };
  auto second = testing::run_ftpair(Context(), src, target, *again, watch);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->sent) << second->sent.error().text();
  ASSERT_TRUE(second->received) << second->received.error().text();
  EXPECT_EQ(second->resume_offset, 25'188'135u);
  EXPECT_EQ(prefix, journal->state.prefix_sha256);
  EXPECT_EQ(second->data_bytes, size - 25'188'135u);
  EXPECT_EQ(testing::read_text(target), testing::read_text(src));
  EXPECT_EQ(in(), std::vector<std::string>{"data.bin"});
  EXPECT_EQ(second->receiver_progress.back().resumed_bytes, 25'188'135u);
}

TEST_F(Transfer, TargetCreatedMidTransfer) {
  Offer offer = source(3 * MiB);
  FtPairOptions o;
  o.create_target_at = MiB;
  auto r = testing::run_ftpair(Context(), src, target, offer, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(code_of(r->received), kErrTargetExists);
  EXPECT_EQ(code_of(r->sent), kErrPeerFailed);
  EXPECT_EQ(testing::read_text(target), "other");
  CheckpointPaths paths = checkpoint_paths(target, offer);
  EXPECT_TRUE(testing::exists(paths.partial));
  EXPECT_TRUE(testing::exists(paths.journal));
}

TEST_F(Transfer, DigestMismatchOnEitherSide) {
  Offer offer = source(3 * MiB);
  FtPairOptions tamper;
  tamper.tamper_at = 1000;
  auto r = testing::run_ftpair(Context(), src, target, offer, tamper);
  ASSERT_TRUE(r);
  EXPECT_EQ(code_of(r->received), kErrDigestMismatch);
  EXPECT_EQ(code_of(r->sent), kErrPeerFailed);
  EXPECT_EQ(in(), std::vector<std::string>{});

  // The source changes after the offer at the same size: the sender finds it out.
  FtPairOptions change;
  bool changed = false;
  change.on_receiver_message = [&](ByteView) {
    if (changed) return;
    changed = true;
    int fd = ::open(src.c_str(), O_WRONLY);
    (void)!::pwrite(fd, "!", 1, 3 * MiB - 1);
    ::close(fd);
  };
  auto s = testing::run_ftpair(Context(), src, target, offer, change);
  ASSERT_TRUE(s);
  EXPECT_EQ(code_of(s->sent), kErrDigestMismatch);
  EXPECT_EQ(code_of(s->received), kErrPeerFailed);
  EXPECT_EQ(in(), std::vector<std::string>{});
}

TEST_F(Transfer, UpperCaseTransferId) {
  Offer offer = source(100'000);
  for (char& c : offer.transfer_id) c = static_cast<char>(std::toupper(c));
  auto r = testing::run_ftpair(Context(), src, target, offer);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->sent) << r->sent.error().text();
  EXPECT_TRUE(r->received) << r->received.error().text();
  EXPECT_EQ(testing::read_text(target), testing::read_text(src));
}

TEST_F(Transfer, SmallChunks) {
  Offer offer = source(50'000);
  FtPairOptions o;
  o.chunk_bytes = 1000;
  auto r = testing::run_ftpair(Context(), src, target, offer, o);
  ASSERT_TRUE(r && r->sent && r->received);
  EXPECT_EQ(r->data_frames, 50u);
  EXPECT_EQ(testing::read_text(target), testing::read_text(src));
}

TEST_F(Transfer, NoCompleteAck) {
  Offer offer = source(100'000);
  FtPairOptions o;
  o.drop_complete_ack = true;
  auto started = std::chrono::steady_clock::now();
  auto r = testing::run_ftpair(Context(), src, target, offer, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->sent);
  EXPECT_EQ(code_of(r->received), kErrPeerUnconfirmed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(in(), std::vector<std::string>{"data.bin"});
  EXPECT_EQ(testing::read_text(target), testing::read_text(src));
}

}  // namespace
}  // namespace cadrem::filetransfer
