/*
 * Exercises path checks, receive folders, offers and hashing against real files in a temporary
 * home. Refusals are compared by error code through code_of. Where a file or context must change
 * in the middle of hashing, the progress callback makes the change: it runs on the reading thread
 * between two reads, so the change lands at a known point without any timing.
 */
#include "transfer/filetransfer/source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/encoding.h"
#include "core/testing.h"
#include "platform/files/directory.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/testing/ftpair.h"

namespace cadrem::filetransfer {
namespace {

using test_support::code_of;
using testing::TempHome;

TEST(Source, RegularFileRefusesWhatIsNotAPlainFile) {
  TempHome home;
  testing::write_pattern(home.path("plain.bin"), 10);
  ASSERT_EQ(::symlink(home.path("plain.bin").c_str(), home.path("link.bin").c_str()), 0);
  ASSERT_EQ(::mkfifo(home.path("pipe").c_str(), 0600), 0);
  ::mkdir(home.path("folder").c_str(), 0700);

  // The folder sub is not created in this test, so success shows that the dots are resolved in the
  // text before the file system is asked.
  auto plain = regular_file("  " + home.path("sub/../plain.bin") + "\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, home.path("plain.bin"));
  EXPECT_EQ(plain->info.st_size, 10);

  // The link points to a good regular file, so it is the link itself that is refused.
  EXPECT_EQ(code_of(regular_file(home.path("link.bin"))), kErrPathInvalid);
  EXPECT_EQ(code_of(regular_file(home.path("pipe"))), kErrPathInvalid);  // and never blocks
  EXPECT_EQ(code_of(regular_file(home.path("folder"))), kErrPathInvalid);
  EXPECT_EQ(code_of(regular_file(" \t")), kErrPathInvalid);
  EXPECT_EQ(code_of(regular_file(home.path("missing"))), platform::kNotFound);
}

TEST(Source, TargetPaths) {
  TempHome home;
  auto t = target_path(home.path("new/deeper/file.bin"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, home.path("new/deeper/file.bin"));
  struct stat st {};
  ASSERT_EQ(::stat(home.path("new/deeper").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Relies on the first call above having created this folder.
  EXPECT_EQ(code_of(target_path(home.path("new"))), kErrPathInvalid);  // an existing folder
  EXPECT_EQ(code_of(target_path("/")), kErrPathInvalid);
  // Nothing named x exists, so the refusal comes from the trailing slash, not from a folder being
  // there.
  EXPECT_EQ(code_of(target_path(home.path("x/"))), kErrPathInvalid);
  EXPECT_EQ(code_of(target_path("")), kErrPathInvalid);
}

TEST(Source, PrepareHashesAndReports) {
  TempHome home;
  // The 5 bytes past three full blocks need a short fourth read, giving reports at 0, 1, 2 and 3
  // MiB and at the full size.
  testing::write_pattern(home.path("data.bin"), 3 * kHashBufferSize + 5);
  std::vector<Progress> seen;
  auto offer = prepare_context(Context::background(), home.path("data.bin"),
                               [&](const Progress& p) { seen.push_back(p); });
  ASSERT_TRUE(offer);
  EXPECT_EQ(code_of(validate_offer(*offer)), "ok");
  EXPECT_EQ(offer->name, "data.bin");
  EXPECT_EQ(offer->chunk_bytes, kMaxChunkBytes);
  EXPECT_EQ(offer->sha256,
            hex_encode(crypto::sha256(as_bytes(testing::read_text(home.path("data.bin"))))));
  EXPECT_EQ(offer->transfer_id.size(), 32u);
  ASSERT_EQ(seen.size(), 5u);  // the start, then one per 1 MiB read
  EXPECT_EQ(seen.front().bytes, 0u);
  EXPECT_EQ(seen.back().bytes, offer->size);
  for (const auto& p : seen) {
    EXPECT_EQ(p.phase, kPhasePreparing);
    EXPECT_EQ(p.total, offer->size);
    // The id is drawn only after hashing, so progress cannot carry it yet.
    EXPECT_TRUE(p.transfer_id.empty());
  }

  testing::write_pattern(home.path("empty"), 0);
  // No callback is given, and the read loop never runs; the digest is the SHA-256 of no bytes.
  auto empty = prepare_context(Context::background(), home.path("empty"), nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Source, PrepareRefusals) {
  TempHome home;
  // A sparse file one byte over the limit is refused before anything is read.
  {
    std::ofstream(home.path("huge.bin")).close();
    ASSERT_EQ(::truncate(home.path("huge.bin").c_str(), kMaxFileSize + 1), 0);
  }
  int reports = 0;
  auto count = [&](const Progress&) { ++reports; };
  EXPECT_EQ(code_of(prepare_context(Context::background(), home.path("huge.bin"), count)),
            kErrTooLarge);
  // The size limit is checked ahead of the first progress call.
  EXPECT_EQ(reports, 0);

  // The file exists and is small, so only its name can be the reason for refusal.
  testing::write_pattern(home.path("con.txt"), 3);
  EXPECT_EQ(code_of(prepare_context(Context::background(), home.path("con.txt"), nullptr)),
            kErrNameInvalid);

  auto [ctx, cancel] = Context::with_cancel(Context::background());
  cancel();
  // The same bad name now gives the cancellation code, because the context is checked before the
  // path and the name.
  EXPECT_EQ(code_of(prepare_context(ctx, home.path("con.txt"), nullptr)), kContextCanceled);
}

TEST(Source, FileThatChangesWhileHashed) {
  TempHome home;
  const std::string path = home.path("moving.bin");
  // The two directions are caught by different checks: growth by the extra byte read after the
  // loop, shrinking by a read that returns nothing while bytes are still owed.
  for (bool grow : {true, false}) {
    testing::write_pattern(path, 2 * kHashBufferSize + 10);
    bool changed = false;
    auto change = [&](const Progress& p) {
      // Skips the report made before reading, so the change falls after the first block, and
      // changes the file only once.
      if (changed || p.bytes == 0) return;
      changed = true;
      if (grow) {
        std::ofstream(path, std::ios::app) << "more";
      } else {
        // One byte is left after the first block, so the second read gets 1 byte and the third
        // gets 0 with 1,048,585 still owed.
        ASSERT_EQ(::truncate(path.c_str(), kHashBufferSize + 1), 0);
      }
    };
    EXPECT_EQ(code_of(prepare_context(Context::background(), path, change)), kErrSourceChanged)
        << (grow ? "grown" : "shrunk");
  }
}

TEST(Source, HashingStopsWhenTheContextEnds) {
  TempHome home;
  testing::write_pattern(home.path("d.bin"), 3 * kHashBufferSize);
  auto src = regular_file(home.path("d.bin"));
  ASSERT_TRUE(src);
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  int reads = 0;
  auto r = hash_file(ctx, src->fd.get(), 3 * kHashBufferSize, [&](uint64_t) {
    // The context is checked at the start of the second read, so no second report is made although
    // two blocks remain.
    if (++reads == 1) cancel();
  });
  EXPECT_EQ(code_of(r), kContextCanceled);
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace cadrem::filetransfer
