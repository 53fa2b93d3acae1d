// The receiver's bound on data frames for one transfer over its whole life. Frames are reserved
// in batches and the reservation is recorded in the journal before it is used, so an interrupted
// run costs at most one batch and a resumed run starts from what earlier runs spent.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "transfer/filetransfer/checkpoint.h"
#include "transfer/filetransfer/offer.h"

namespace cadrem::filetransfer {

class ReceiveFrameBudget {
 public:
  // The checkpoint may be null. With one, its journal must record exactly this offer's budget
  // and not more spent than it ("FILE_TRANSFER_CHECKPOINT_INVALID").
  static Result<ReceiveFrameBudget> create(const Offer& offer, ReceiveCheckpoint* checkpoint);

  // One accepted data frame. "FILE_TRANSFER_FRAME_BUDGET_EXHAUSTED" once the budget is spent; a
  // failed journal write is returned as it is and changes nothing.
  Status consume();

  uint64_t limit() const { return limit_; }
  uint64_t batch() const { return batch_; }
  uint64_t charged() const { return charged_; }
  uint64_t available() const { return available_; }

 private:
  ReceiveCheckpoint* checkpoint_ = nullptr;
  uint64_t limit_ = 0;
  uint64_t batch_ = 0;
  uint64_t charged_ = 0;
  uint64_t available_ = 0;
};

}  // namespace cadrem::filetransfer
