// The resume journal beside a partial file: one compact JSON object, members in this order:
//   {"version":3,"size":N,"sha256":"<offer digest as offered>","offset":N,
//    "prefixSHA256":"<64 lower-case hex>","frameBudget":N,"frameBudgetUsed":N}
// Version 2 (a legacy journal) lacks the two frame-budget members.
#pragma once

#include <cstdint>
#include <string>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "transfer/filetransfer/offer.h"

namespace cadrem::filetransfer {

inline constexpr int64_t kJournalVersion = 3;
inline constexpr int64_t kLegacyJournalVersion = 2;
// A journal is read only when it is at most this long.
inline constexpr size_t kMaxJournalBytes = 2048;

struct CheckpointState {
  int64_t version = 0;
  uint64_t size = 0;
  std::string sha256;
  uint64_t offset = 0;
  std::string prefix_sha256;
  uint64_t frame_budget = 0;
  uint64_t frame_budget_used = 0;

  friend bool operator==(const CheckpointState&, const CheckpointState&) = default;
};

struct CheckpointJournal {
  CheckpointState state;
  // Which members were present.
  bool has_version = false, has_size = false, has_sha256 = false, has_offset = false,
       has_prefix = false, has_frame_budget = false, has_frame_budget_used = false;
};

SecretBytes encode_checkpoint_state(const CheckpointState& state);
// Strict: one object, each member at most once, no null, no member outside the seven, whole
// numbers (non-negative for the unsigned ones), strings for the digests, and nothing but white
// space after it. Any fault is "FILE_TRANSFER_CHECKPOINT_INVALID".
Result<CheckpointJournal> decode_checkpoint_journal(ByteView data);
// The journal belongs to this offer and budget: the five base members present, size and digest
// text equal to the offer's, offset within the size, a 64-character prefix digest; version 3
// with both budget members, the budget equal to `expected_budget` and not overspent; version 2
// only when `allow_legacy` and without either budget member. Else
// "FILE_TRANSFER_CHECKPOINT_INVALID".
Status validate_checkpoint_journal(const CheckpointJournal& journal, const Offer& offer,
                                   uint64_t expected_budget, bool allow_legacy);

}  // namespace cadrem::filetransfer
