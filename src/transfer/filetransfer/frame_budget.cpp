/*
 * Hands out data frames from a local allowance and refills it from the transfer's limit when it
 * runs out, so the checkpoint is written once per batch and not once per frame.
 */
#include "transfer/filetransfer/frame_budget.h"

#include <algorithm>

#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/frame.h"

namespace cadrem::filetransfer {

Result<ReceiveFrameBudget> ReceiveFrameBudget::create(const Offer& offer,
                                                      ReceiveCheckpoint* checkpoint) {
  ReceiveFrameBudget b;
  CADREM_ASSIGN(b.limit_, data_frame_budget_limit(offer.size));
  // An empty file has 0 chunks; a batch of 0 would make the decrement in consume() wrap.
  b.batch_ = std::clamp<uint64_t>(data_frame_chunks(offer.size), 1, 4096);
  b.checkpoint_ = checkpoint;
  if (checkpoint) {
    const CheckpointState& s = checkpoint->state();
    if (s.frame_budget != b.limit_ || s.frame_budget_used > b.limit_) {
      return fail(kErrCheckpointInvalid);
    }
    b.charged_ = s.frame_budget_used;
  }
  return b;
}

Status ReceiveFrameBudget::consume() {
  if (available_ == 0) {
    if (charged_ >= limit_) return fail(kErrFrameBudgetExhausted);
    // With 10 chunks the limit is 4,116, so the last refill of a fresh budget is 6.
    uint64_t reserve = std::min(limit_ - charged_, batch_);
    if (checkpoint_) CADREM_TRY(checkpoint_->reserve_frame_budget(reserve));
    charged_ += reserve;
    available_ = reserve;
  }
  --available_;
  return ok();
}

}  // namespace cadrem::filetransfer
