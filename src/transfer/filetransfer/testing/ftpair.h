// Test helper: one transfer between a sender and a checkpointed receiver in one process, over an
// in-memory message-channel pair with the payload channel's limits, each side behind its own
// channel transport. Real files; the caller points HOME at a folder of its own so that the
// target locks are the test's. Switches cut the link, tamper with a byte, or let another
// program create the target part-way.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/files/testing/home.h"
#include "transfer/filetransfer/frame.h"
#include "transfer/filetransfer/offer.h"
#include "transfer/filetransfer/progress.h"

namespace cadrem::filetransfer::testing {

// The platform's temporary home folder, which HOME also points at while it lives (so the target
// locks are the test's).
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  std::string path(const std::string& rel) const { return folder_.path(rel); }
  const std::string& root() const { return folder_.root(); }

 private:
  platform::testing::TempHome folder_;
  std::optional<std::string> old_home_;
};

// A file of `size` bytes of a fixed pseudo-random pattern (seeded), written through.
void write_pattern(const std::string& path, uint64_t size, uint32_t seed = 1);
using platform::testing::read_text;
bool exists(const std::string& path);
// Names in a folder other than "." and "..".
std::vector<std::string> entries(const std::string& dir);

inline constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

struct FtPairOptions {
  // The link drops once this many file bytes have crossed in data frames (the frame that
  // crosses the mark is lost).
  uint64_t cut_after = kNever;
  // The file byte at this offset is flipped on its way to the receiver.
  uint64_t tamper_at = kNever;
  // Another program creates the target once the receiver holds this many bytes.
  uint64_t create_target_at = kNever;
  // The sender's complete-ack never arrives.
  bool drop_complete_ack = false;
  uint32_t chunk_bytes = kMaxChunkBytes;
  bool cumulative_ack = true;
  // Keeps every progress record of both sides in the result (a benchmark's memory figure
  // would count them).
  bool keep_progress = true;
  // Watches every message the receiver is sent (after tampering).
  std::function<void(ByteView)> on_receiver_message;
  // Runs before the transfer with the receiver's open checkpoint (offset and digest).
  std::function<void(uint64_t offset, const std::string& prefix)> on_resume;
};

struct FtPairResult {
  Status sent;
  Status received;
  // Where the receiver resumed, and what the sender then sent.
  uint64_t resume_offset = 0;
  uint64_t data_frames = 0;
  uint64_t data_bytes = 0;
  uint64_t acks = 0;
  std::vector<Progress> sender_progress;
  std::vector<Progress> receiver_progress;
};

// Prepares `source` as an offer (new transfer id each call).
Result<Offer> prepare(const std::string& source);

// Runs one transfer of `offer` from `source` into `target` under `ctx`: the receiver takes the
// target lock, opens the checkpoint and resumes from it; the sender streams from there.
Result<FtPairResult> run_ftpair(const Context& ctx, const std::string& source,
                                const std::string& target, Offer offer,
                                const FtPairOptions& options = {});

}  // namespace cadrem::filetransfer::testing
