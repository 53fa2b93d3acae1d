/*
 * Turns the resume journal into JSON and back, and decides whether a journal that was read may be
 * used for a given offer. Decoding checks only the form and records which members were present;
 * validate_checkpoint_journal then compares the values with the offer and the budget. A caller
 * needs both steps, because a decoded journal may still lack members or belong to another file.
 */
#include "transfer/filetransfer/journal.h"

#include "core/json.h"
#include "transfer/filetransfer/errors.h"

namespace cadrem::filetransfer {
namespace {

Result<CheckpointJournal> read_journal(ByteView data) {
  CheckpointJournal j;
  CheckpointState& s = j.state;
  json::Reader r(data);
  // Every member refuses null before its typed reader sees it.
  auto u64 = [](uint64_t& out, bool& seen) {
    // The returned callback holds references into j, so it must not outlive this function; it is
    // used up within the read_object call below.
    return [&out, &seen](json::Reader& r) -> Status {
      if (r.try_null()) return fail(kErrCheckpointInvalid);
      CADREM_ASSIGN(out, r.uint64());
      seen = true;
      return ok();
    };
  };
  auto text = [](std::string& out, bool& seen) {
    return [&out, &seen](json::Reader& r) -> Status {
      if (r.try_null()) return fail(kErrCheckpointInvalid);
      CADREM_ASSIGN(out, r.string());
      seen = true;
      return ok();
    };
  };
  CADREM_TRY(json::read_object(
      r, {
             {"version",
              [&](json::Reader& r) -> Status {
                if (r.try_null()) return fail(kErrCheckpointInvalid);
                CADREM_ASSIGN(s.version, r.int64());
                // Set only after the value was read. The flag tells a missing member from one that
                // is really 0, which the defaults in the state cannot do.
                j.has_version = true;
                return ok();
              }},
             {"size", u64(s.size, j.has_size)},
             {"sha256", text(s.sha256, j.has_sha256)},
             {"offset", u64(s.offset, j.has_offset)},
             {"prefixSHA256", text(s.prefix_sha256, j.has_prefix)},
             {"frameBudget", u64(s.frame_budget, j.has_frame_budget)},
             {"frameBudgetUsed", u64(s.frame_budget_used, j.has_frame_budget_used)},
         }));
  CADREM_TRY(r.finish());
  return j;
}

}  // namespace

SecretBytes encode_checkpoint_state(const CheckpointState& state) {
  json::Writer w;
  w.begin_object()
      .member("version", state.version)
      .member("size", state.size)
      .member("sha256", state.sha256)
      .member("offset", state.offset)
      .member("prefixSHA256", state.prefix_sha256)
      .member("frameBudget", state.frame_budget)
      .member("frameBudgetUsed", state.frame_budget_used)
      .end_object();
  return w.take_secret();
}

Result<CheckpointJournal> decode_checkpoint_journal(ByteView data) {
  // The length is tested before any parsing: 2048 bytes are still read, 2049 are not.
  if (data.size() > kMaxJournalBytes) return fail(kErrCheckpointInvalid);
  auto j = read_journal(data);
  // Whatever the JSON reader reported is replaced, so callers see a single error code for an
  // unreadable journal.
  if (!j) return fail(kErrCheckpointInvalid);
  return j;
}

Status validate_checkpoint_journal(const CheckpointJournal& journal, const Offer& offer,
                                   uint64_t expected_budget, bool allow_legacy) {
  const CheckpointState& s = journal.state;
  if (!journal.has_version || !journal.has_size || !journal.has_sha256 || !journal.has_offset ||
      !journal.has_prefix) {
    return fail(kErrCheckpointInvalid);
  }
  if (s.size != offer.size || s.sha256 != offer.sha256) return fail(kErrCheckpointInvalid);
  // An offset equal to the size passes: every byte is there, and the journal is still valid.
  if (s.offset > s.size || s.prefix_sha256.size() != 64) return fail(kErrCheckpointInvalid);
  if (s.version == kJournalVersion) {
    // A budget used up exactly (used equal to budget) is still accepted; only more than that is
    // refused.
    if (!journal.has_frame_budget || !journal.has_frame_budget_used ||
        s.frame_budget != expected_budget || s.frame_budget_used > s.frame_budget) {
      return fail(kErrCheckpointInvalid);
    }
    return ok();
  }
  // Version 2 with even one budget member is refused, as is any version other than 2 and 3, which
  // falls through to the failure below.
  if (s.version == kLegacyJournalVersion && allow_legacy && !journal.has_frame_budget &&
      !journal.has_frame_budget_used) {
    return ok();
  }
  return fail(kErrCheckpointInvalid);
}

}  // namespace cadrem::filetransfer
