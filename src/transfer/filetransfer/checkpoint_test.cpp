/*
 * Exercises the receive checkpoint against real files in a temporary home: opening, resuming,
 * saving, spending frame budget, discarding, committing and locking targets. The fixture describes
 * one 1000-byte offer and the checkpoint names that belong to it. Tests leave a checkpoint behind,
 * change its files from outside, then open it again and compare error codes with what is on disk.
 * State passes from one open to the next through the folder alone, so an earlier checkpoint is
 * closed before reopening and the order of file edits matters.
 */
#include "transfer/filetransfer/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/encoding.h"
#include "core/testing.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/frame_budget.h"
#include "transfer/filetransfer/testing/ftpair.h"

namespace cadrem::filetransfer {
namespace {

using test_support::code_of;
using testing::TempHome;

// The prefix digest a journal carries at offset 0; FreshStart expects it, and the hand-written
// journals use it with offset 0.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// gtest builds a new fixture, and so a new home, for each test; members and files can be changed
// without affecting the next one.
class Checkpoints : public ::testing::Test {
 protected:
  Checkpoints() {
    target = home.path("in/file.bin");
    content = std::string(1000, 'z');
    // A byte's expected value follows from its index: byte 599 is 'b', as 599 = 23 x 26 + 1. With
    // a single repeated letter, data resumed at the wrong place would look right.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    // The digest is that of the real content. 1000 bytes count as one chunk, which gives the frame
    // budget 2 x 1 + 4096 = 4098 that the tests spell out.
    offer = Offer{"00112233445566778899aabbccddeeff", "file.bin", content.size(),
                  hex_encode(crypto::sha256(as_bytes(content))), kMaxChunkBytes};
    ::mkdir(home.path("in").c_str(), 0700);
    // Needs target and offer set first, since the names come from the base name and the digest
    // text.
    paths = checkpoint_paths(target, offer);
  }

  Result<std::unique_ptr<ReceiveCheckpoint>> open(const Offer& o) {
    return open_checkpoint(Context(), target, nullptr, o);
  }
  // No target lease is requested here, so a test must itself end one checkpoint before opening the
  // next.
  Result<std::unique_ptr<ReceiveCheckpoint>> open() { return open(offer); }

  // Leaves a checkpoint that holds the first `n` bytes.
  void leave(uint64_t n) {
    // Dies with this helper, without a discard, so its files stay for the next open. Use n above 0
    // only where no prefix was saved yet: a resumed file is written from its offset on, not from
    // byte 0. A failed ASSERT leaves the helper, not the calling test.
    auto cp = open();
    ASSERT_TRUE(cp) << cp.error().text();
    ASSERT_TRUE((*cp)->file()->write(as_bytes(std::string_view(content).substr(0, n))));
    ASSERT_TRUE((*cp)->save(n, hex_encode(crypto::sha256(as_bytes(content.substr(0, n))))));
  }
  CheckpointState journal() {
    // A fatal ASSERT needs a void function, so a journal that does not decode is recorded as a
    // failure and a default state returned.
    auto j = decode_checkpoint_journal(as_bytes(testing::read_text(paths.journal)));
    EXPECT_TRUE(j);
    return j ? j->state : CheckpointState{};
  }
  void write_journal(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the next open reads the full
    // text. No newline is added, which keeps the size cases exact.
    std::ofstream(paths.journal, std::ios::trunc) << text;
  }

  TempHome home;
  std::string target, content;
  Offer offer;
  CheckpointPaths paths;
};

TEST_F(Checkpoints, Names) {
  EXPECT_EQ(paths.partial.substr(0, home.path("in/.cadrem-resume-").size()),
            home.path("in/.cadrem-resume-"));
  // 5 is the length of ".part"; the next check proves that these were the characters cut off.
  std::string stem = paths.partial.substr(0, paths.partial.size() - 5);
  EXPECT_EQ(paths.partial, stem + ".part");
  EXPECT_EQ(paths.journal, stem + ".json");
  EXPECT_EQ(paths.scratch(), stem + ".json.tmp");
  // SHA-256("file.bin" 0x00 digest text), first 16 bytes.
  std::string input = "file.bin" + std::string(1, '\0') + offer.sha256;
  EXPECT_EQ(stem, home.path("in/.cadrem-resume-") +
                      hex_encode(ByteView(crypto::sha256(as_bytes(input)).data(), 16)));
  // The same content under a new id finds the same files; the digest in upper case does not.
  Offer again = offer;
  again.transfer_id = "ffeeddccbbaa99887766554433221100";
  EXPECT_EQ(checkpoint_paths(target, again).journal, paths.journal);
  Offer upper = offer;
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_NE(checkpoint_paths(target, upper).journal, paths.journal);
}

TEST_F(Checkpoints, FreshStart) {
  auto cp = open();
  ASSERT_TRUE(cp) << cp.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(paths.partial.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // In order: version, size, offer digest, offset, prefix digest, frame budget, frames used.
  EXPECT_EQ(journal(), (CheckpointState{3, 1000, offer.sha256, 0, kEmptyDigest, 4098, 0}));
  EXPECT_FALSE(testing::exists(paths.scratch()));
  ASSERT_TRUE((*cp)->discard());
  EXPECT_EQ(testing::entries(home.path("in")), std::vector<std::string>{});
}

TEST_F(Checkpoints, RefusedStarts) {
  testing::write_pattern(target, 3);
  EXPECT_EQ(code_of(open()), kErrTargetExists);
  // The refusal must come before anything is created: no partial file or journal may appear beside
  // the target.
  EXPECT_EQ(testing::entries(home.path("in")), std::vector<std::string>{"file.bin"});
  ::unlink(target.c_str());

  // Leftovers without a journal are not this receiver's to reuse.
  for (const std::string& stray : {paths.partial, paths.scratch()}) {
    testing::write_pattern(stray, 3);
    // Without a journal nothing tells how many bytes are durable. Each stray is removed before the
    // next, so the names are tested one at a time.
    EXPECT_EQ(code_of(open()), kErrCheckpointInvalid) << stray;
    ::unlink(stray.c_str());
  }
}

TEST_F(Checkpoints, ResumeCutsThePartialFileBack) {
  leave(600);
  // Bytes after the durable prefix are dropped on resume.
  std::ofstream(paths.partial, std::ios::app) << "tail";
  // The file is 604 bytes here and the journal says 600, so opening must cut off 4.
  auto cp = open();
  ASSERT_TRUE(cp) << cp.error().text();
  EXPECT_EQ((*cp)->state().offset, 600u);
  struct stat st {};
  ASSERT_EQ(::stat(paths.partial.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 600);
  // The running hash covers the prefix; writing continues at the offset.
  EXPECT_EQ(hex_encode((*cp)->hash().sum()),
            hex_encode(crypto::sha256(as_bytes(content.substr(0, 600)))));
  // write() takes no offset, so the open must have left the descriptor at 600; at 0 this would
  // overwrite the prefix and the comparison below would fail.
  ASSERT_TRUE((*cp)->file()->write(as_bytes(std::string_view(content).substr(600))));
  EXPECT_EQ(testing::read_text(paths.partial), content);
}

TEST_F(Checkpoints, ResumeFromZeroAndVerification) {
  leave(0);
  std::ofstream(paths.partial, std::ios::app) << "junk";
  {
    // The inner scope closes this checkpoint before leave() opens the files again.
    auto cp = open();
    ASSERT_TRUE(cp);
    EXPECT_EQ(testing::read_text(paths.partial), "");
  }
  leave(0);  // a fresh open after the resume above finds the journal and goes on
}

TEST_F(Checkpoints, ResumeRefusesAPartialNameThatIsNotOursAlone) {
  // Between two runs another file is put under the partial name. With the journal still at
  // offset 0 any file passes the prefix check, and a resume would cut it to nothing.
  const std::string other = home.path("in/other.txt");
  struct Case {
    const char* what;
    std::function<void()> put;
    bool needs_root;
  } cases[] = {
      {"a second name of another file of the folder",
       [&] { ASSERT_EQ(::link(other.c_str(), paths.partial.c_str()), 0); }, false},
      {"another user's file",
       [&] {
         testing::write_pattern(paths.partial, 40, 3);
         ASSERT_EQ(::chown(paths.partial.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    leave(0);
    testing::write_pattern(other, 40, 2);
    const std::string before = testing::read_text(other);
    ::unlink(paths.partial.c_str());
    // The receiver's own partial file was unlinked just before, because link() fails on a name
    // that exists.
    c.put();
    const std::string under_partial = testing::read_text(paths.partial);
    // The refusal has to precede the cut to offset 0. In the hard link case both names share one
    // inode, so truncating the partial name would empty the other file too.
    EXPECT_EQ(code_of(open()), kErrCheckpointInvalid) << c.what;
    EXPECT_EQ(testing::read_text(other), before) << c.what;
    EXPECT_EQ(testing::read_text(paths.partial), under_partial) << c.what;
    EXPECT_FALSE(testing::exists(target)) << c.what;
    // A partial file left without its journal would make the next case's leave(0) fail as a stray.
    for (const std::string& p : {paths.partial, paths.journal, other}) ::unlink(p.c_str());
  }
}

TEST_F(Checkpoints, PrefixThatDoesNotMatch) {
  leave(600);
  // One byte short of the journal's 600, so the prefix cannot be complete.
  ASSERT_EQ(::truncate(paths.partial.c_str(), 599), 0);
  EXPECT_EQ(code_of(open()), kErrCheckpointInvalid);
  std::ofstream(paths.partial, std::ios::app) << "X";  // 600 bytes, the last one wrong
  EXPECT_EQ(code_of(open()), kErrCheckpointInvalid);
}

TEST_F(Checkpoints, ReportsPrefixProgress) {
  leave(600);
  std::vector<uint64_t> seen;
  auto cp = open_checkpoint(
      Context(), target, [&](uint64_t n) { seen.push_back(n); }, offer);
  ASSERT_TRUE(cp);
  // The callback gets a running count, and this short prefix is expected in a single call; an
  // extra call with 0 or a repeated total would fail here.
  EXPECT_EQ(seen, std::vector<uint64_t>{600});
}

TEST_F(Checkpoints, JournalStrictness) {
  leave(600);
  const std::string good = testing::read_text(paths.journal);
  // Drops the closing brace so that cases can add keys. Padding with 2048 - good.size() spaces
  // after the brace gives exactly 2048 bytes, the longest journal accepted; one more space is
  // refused.
  const std::string body = good.substr(0, good.size() - 1);
  // `want` is compared with code_of, which gives "ok" for success. The last two cases use offset 0
  // with its matching digest, so the version or the budget (4097 against the offer's 4098) is what
  // gets them refused.
  struct Case {
    std::string what, text;
    std::string_view want;
  } cases[] = {
      {"padded to 2048", body + "}" + std::string(2048 - good.size(), ' '), "ok"},
      {"2049 bytes", body + "}" + std::string(2049 - good.size(), ' '), kErrCheckpointInvalid},
      {"duplicate", body + ",\"offset\":600}", kErrCheckpointInvalid},
      {"null", body + ",\"frameBudget\":null}", kErrCheckpointInvalid},
      {"unknown", body + ",\"name\":\"x\"}", kErrCheckpointInvalid},
      {"trailing", good + "{}", kErrCheckpointInvalid},
      {"version 2",
       "{\"version\":2,\"size\":1000,\"sha256\":\"" + offer.sha256 +
           "\",\"offset\":0,\"prefixSHA256\":\"" + kEmptyDigest + "\"}",
       kErrCheckpointInvalid},
      {"other budget",
       "{\"version\":3,\"size\":1000,\"sha256\":\"" + offer.sha256 +
           "\",\"offset\":0,\"prefixSHA256\":\"" + kEmptyDigest +
           "\",\"frameBudget\":4097,\"frameBudgetUsed\":0}",
       kErrCheckpointInvalid},
  };
  for (const auto& c : cases) {
    write_journal(c.text);
    auto cp = open();
    EXPECT_EQ(code_of(cp), c.want) << c.what;
  }
  // A journal that is not a regular file.
  ::unlink(paths.journal.c_str());
  ASSERT_EQ(::symlink(paths.partial.c_str(), paths.journal.c_str()), 0);
  EXPECT_EQ(code_of(open()), kErrCheckpointInvalid);
}

TEST_F(Checkpoints, LeftoverScratchIsRemovedOnResume) {
  leave(600);
  // A crash between writing the scratch file and moving it: the old journal still holds.
  std::ofstream(paths.scratch()) << "{\"version\":3";
  // Unlike a scratch file alone, one beside a valid journal is removed. It has to go, because
  // publishing creates the scratch file exclusively.
  auto cp = open();
  ASSERT_TRUE(cp) << cp.error().text();
  EXPECT_EQ((*cp)->state().offset, 600u);
  EXPECT_FALSE(testing::exists(paths.scratch()));
  ASSERT_TRUE((*cp)->reserve_frame_budget(1));  // publishing works again
}

TEST_F(Checkpoints, JournalWithoutItsPartialFileStartsAfresh) {
  leave(600);
  ::unlink(paths.partial.c_str());
  std::ofstream(paths.scratch()) << "{}";
  auto cp = open();
  ASSERT_TRUE(cp) << cp.error().text();
  // Without the bytes the recorded 600 means nothing, so both the state in memory and the journal
  // on disk go back to 0.
  EXPECT_EQ((*cp)->state().offset, 0u);
  EXPECT_EQ(journal().offset, 0u);
  EXPECT_FALSE(testing::exists(paths.scratch()));
}

TEST_F(Checkpoints, SaveAndReserveRules) {
  auto opened = open();
  ASSERT_TRUE(opened);
  ReceiveCheckpoint& cp = **opened;
  ASSERT_TRUE(cp.file()->write(as_bytes(content.substr(0, 10))));
  std::string d10 = hex_encode(crypto::sha256(as_bytes(content.substr(0, 10))));
  ASSERT_TRUE(cp.save(10, d10));
  EXPECT_EQ(code_of(cp.save(5, d10)), kErrCheckpointInvalid);     // backwards
  EXPECT_EQ(code_of(cp.save(11, d10)), kErrCheckpointInvalid);    // beyond the file
  EXPECT_EQ(code_of(cp.save(1001, d10)), kErrCheckpointInvalid);  // beyond the size
  // Offset 10 repeats the current one, which is not going back, so the malformed digest is the
  // reason for this refusal.
  EXPECT_EQ(code_of(cp.save(10, "xyz")), kErrCheckpointInvalid);
  EXPECT_EQ(code_of(cp.reserve_frame_budget(0)), kErrFrameBudgetExhausted);
  EXPECT_EQ(code_of(cp.reserve_frame_budget(4099)), kErrFrameBudgetExhausted);
  ASSERT_TRUE(cp.reserve_frame_budget(4000));
  // 4098 - 4000 leaves 98, so 99 is one too many. The journal below still shows 4000: a refused
  // reservation spends nothing.
  EXPECT_EQ(code_of(cp.reserve_frame_budget(99)), kErrFrameBudgetExhausted);
  EXPECT_EQ(journal(), (CheckpointState{3, 1000, offer.sha256, 10, d10, 4098, 4000}));
  // Closes the checkpoint before the second open; `cp` refers to the destroyed object from here
  // on.
  opened->reset();

  // What was spent survives a resume.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->state().frame_budget_used, 4000u);
}

TEST_F(Checkpoints, FrameBudget) {
  // 20 GiB: the first frame reserves a batch of 4096 in the journal.
  Offer huge = offer;
  huge.size = kMaxFileSize;
  // `huge` keeps the name and digest of `offer`, so its journal lies at the same path and
  // journal() can read it.
  auto cp = open(huge);
  ASSERT_TRUE(cp);
  auto budget = ReceiveFrameBudget::create(huge, cp->get());
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->batch(), 4096u);
  ASSERT_TRUE(budget->consume());
  EXPECT_EQ(journal().frame_budget_used, 4096u);
  // The whole batch is booked in the journal before its frames are used; one of the 4096 is
  // consumed by now.
  EXPECT_EQ(budget->available(), 4095u);
  ASSERT_TRUE((*cp)->discard());

  // An empty file: 4096 frames, one at a time, without a checkpoint.
  Offer empty = offer;
  empty.size = 0;
  auto small = ReceiveFrameBudget::create(empty, nullptr);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->limit(), 4096u);
  EXPECT_EQ(small->batch(), 1u);

  // One chunk's worth sent in tiny frames runs out at 2 x 1 + 4096.
  Offer tiny = offer;
  tiny.size = kMaxChunkBytes;
  // The limit counts chunks of kMaxChunkBytes, not of the offered size, so offering 1-byte chunks
  // does not raise it: 4098 frames pass and the next fails.
  tiny.chunk_bytes = 1;
  auto b = ReceiveFrameBudget::create(tiny, nullptr);
  ASSERT_TRUE(b);
  for (int i = 0; i < 4098; ++i) ASSERT_TRUE(b->consume()) << i;
  EXPECT_EQ(code_of(b->consume()), kErrFrameBudgetExhausted);
}

TEST_F(Checkpoints, SpentBudgetFailsTheFirstFrame) {
  leave(0);
  CheckpointState s = journal();
  // A fully spent budget is still a valid journal: opening and creating the budget succeed, and
  // the error comes with the first consume().
  s.frame_budget_used = s.frame_budget;
  write_journal(std::string(encode_checkpoint_state(s).chars()));
  auto cp = open();
  ASSERT_TRUE(cp);
  auto b = ReceiveFrameBudget::create(offer, cp->get());
  ASSERT_TRUE(b);
  EXPECT_EQ(code_of(b->consume()), kErrFrameBudgetExhausted);
}

TEST_F(Checkpoints, DiscardSelected) {
  EXPECT_TRUE(discard_selected_checkpoint(target, offer));  // nothing there
  leave(600);
  ASSERT_TRUE(discard_selected_checkpoint(target, offer));
  EXPECT_EQ(testing::entries(home.path("in")), std::vector<std::string>{});

  // A legacy journal cannot resume but can be discarded; one with a budget key can do neither.
  std::string v2 = "{\"version\":2,\"size\":1000,\"sha256\":\"" + offer.sha256 +
                   "\",\"offset\":0,\"prefixSHA256\":\"" + kEmptyDigest + "\"";
  // An empty partial file fits the journal's offset 0, leaving the journal as the cause of the
  // refusals. `v2` lacks its closing brace so that a key can be added.
  testing::write_pattern(paths.partial, 0);
  write_journal(v2 + ",\"frameBudget\":4098}");
  EXPECT_EQ(code_of(open()), kErrCheckpointInvalid);
  EXPECT_EQ(code_of(discard_selected_checkpoint(target, offer)), kErrCheckpointInvalid);
  write_journal(v2 + "}");
  EXPECT_EQ(code_of(open()), kErrCheckpointInvalid);
  ASSERT_TRUE(discard_selected_checkpoint(target, offer));
  EXPECT_EQ(testing::entries(home.path("in")), std::vector<std::string>{});

  // A partial file that is not a regular file stays, and so does its journal.
  write_journal(v2 + "}");
  ::mkdir(paths.partial.c_str(), 0700);
  EXPECT_EQ(code_of(discard_selected_checkpoint(target, offer)), kErrCheckpointInvalid);
  // The journal goes last, so a failed removal of the partial name keeps it.
  EXPECT_TRUE(testing::exists(paths.journal));
}

TEST_F(Checkpoints, CommitNeverReplaces) {
  testing::write_pattern(home.path("in/tmp"), 5, 1);
  testing::write_pattern(target, 7, 2);
  std::string before = testing::read_text(target);
  EXPECT_EQ(code_of(commit_file_no_replace(home.path("in/tmp"), target)), kErrTargetExists);
  EXPECT_EQ(testing::read_text(target), before);
  EXPECT_TRUE(testing::exists(home.path("in/tmp")));
  ::unlink(target.c_str());
  ASSERT_TRUE(commit_file_no_replace(home.path("in/tmp"), target));
  EXPECT_FALSE(testing::exists(home.path("in/tmp")));
  // 5 bytes is the size of the moved file; the earlier target had 7.
  EXPECT_EQ(testing::read_text(target).size(), 5u);
}

TEST_F(Checkpoints, TargetLeases) {
  // flock treats separately opened descriptors as rivals even within one process, so a single test
  // can play both holders.
  auto first = acquire_target_lease(home.path("in/A.bin"));
  ASSERT_TRUE(first) << first.error().text();
  // Another letter case, or the same folder through a link, is the same target.
  EXPECT_EQ(code_of(acquire_target_lease(home.path("in/a.bin"))), kErrTargetBusy);
  ASSERT_EQ(::symlink(home.path("in").c_str(), home.path("alias").c_str()), 0);
  EXPECT_EQ(code_of(acquire_target_lease(home.path("alias/a.BIN"))), kErrTargetBusy);
  // A different name has its own lock; this temporary lease ends with the statement.
  EXPECT_TRUE(acquire_target_lease(home.path("in/b.bin")));
  struct stat st {};
  ASSERT_EQ(::stat(home.path(".cadrem/file-target-locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  first->release();
  first->release();
  // Takes the lock first held as A.bin under its lower-case name, which shows that the release
  // freed it and that the second release did no harm.
  EXPECT_TRUE(acquire_target_lease(home.path("in/a.bin")));
}

}  // namespace
}  // namespace cadrem::filetransfer
