// The checkpointed receiver: writes one accepted file's data frames into the partial file,
// acknowledges them, records a checkpoint every 8 MiB, verifies the digest, commits the file
// under its target name without replacing anything, confirms the commit to the sender, and on
// failure keeps or removes the partial file by the way the transfer ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/steady_clock.h"
#include "transfer/filetransfer/checkpoint.h"
#include "transfer/filetransfer/offer.h"
#include "transfer/filetransfer/progress.h"

namespace cadrem::filetransfer {

inline constexpr uint64_t kCheckpointInterval = 8'388'608;  // 8 MiB
// Without cumulative acks every frame is acknowledged; with them at the latest every 8 chunks.
inline constexpr uint64_t kAckEveryChunks = 8;
inline constexpr auto kCompleteHandshakeLimit = std::chrono::seconds(5);
// Received bytes are gathered and written to the file in blocks of this size (a divisor of the
// checkpoint interval), not one write per 12 KB frame.
inline constexpr size_t kReceiveWriteBlock = 1 << 20;

// Creates the file that receives the bytes in the given folder.
using CreateFileFn = std::function<Result<std::shared_ptr<ReceiveFile>>(const std::string&)>;

struct ReceiveHooks {
  ProgressFn report;
  // Whether the partial state is to be thrown away (either user cancelled the transfer).
  std::function<bool()> discard_requested;
  // Called once, when the first data frame or the end frame arrives.
  std::function<void()> clear_prefix_phase;
};

// Receives `offer` into `target`. With a checkpoint (its partial file is what `create` returns)
// the receive goes on from the checkpoint's offset and hash, and its journal records the
// progress; without one, a file from `create` is removed on failure. The checkpoint stays for a
// later resumption after an interruption (a closed link, a cancellation, the idle budget) or a
// local storage failure, unless a discard was requested; it is removed after a verification,
// protocol or peer failure, and after the commit. `clock` bounds the failure notice and the
// final confirmation.
Status receive_with_state_and_prefix_phase(const Context& ctx, FrameTransport& transport,
                                           const Offer& offer, std::string_view target,
                                           const CreateFileFn& create,
                                           ReceiveCheckpoint* checkpoint, const ReceiveHooks& hooks,
                                           const SteadyClock& clock);
// The same into a target already made absolute when the offer was accepted.
Status receive_with_state_and_prefix_phase(const Context& ctx, FrameTransport& transport,
                                           const Offer& offer, const ReceiveTarget& target,
                                           const CreateFileFn& create,
                                           ReceiveCheckpoint* checkpoint, const ReceiveHooks& hooks,
                                           const SteadyClock& clock);

// True when the target's journal is a regular file of at most 2,048 bytes and its partial file
// a regular file (neither followed through a link): the transfer can resume or be discarded
// later.
bool retained_checkpoint_files(const ReceiveTarget& target);
// The same for an absolute target path and an offer.
bool retained_checkpoint_files(const std::string& target, const Offer& offer);

// The lower-case hex of `bytes` equals `text` in lower case.
bool equal_hex(ByteView bytes, std::string_view text);

}  // namespace cadrem::filetransfer
