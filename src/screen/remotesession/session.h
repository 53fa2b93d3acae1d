// A remote-control session: one side of a screen stream and the viewer's input events over one
// channel. On the provider (the machine being controlled) input is injected through an owner
// bound to a custody slot, only while the stream is active; the session always ends with every
// held key and button released, or reports that they could not be.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "screen/remoteinput/custody.h"
#include "screen/remoteinput/event.h"
#include "screen/screenvideo/channel.h"
#include "screen/screenvideo/run.h"

namespace cadrem::remotesession {

// Sends one event to the provider; "REMOTE_INPUT_NOT_ACTIVE" on the provider, before the stream
// is active and after it ended. Callers keep the session's channel alive while they call it.
using SendFunction = std::function<Status(const remoteinput::Event&)>;

struct SessionParams {
  explicit SessionParams(screenvideo::RunParams v) : video(std::move(v)) {}

  // The stream's side, source, option source, frame and statistics callbacks, limits and clocks;
  // its `active` and `remote` are the session's. The owner's rate window and guard run on its
  // steady clock.
  screenvideo::RunParams video;
  std::shared_ptr<remoteinput::Driver> driver;  // provider only
  // Once, when the stream is active, with the send function.
  std::function<void(SendFunction)> active;
  // The provider's reserved slot; none for an owner outside the custody.
  std::shared_ptr<remoteinput::CustodySlot> slot;
};

Error run_video_with_custody(const Context& ctx, screenvideo::Channel& c, SessionParams p);

}  // namespace cadrem::remotesession
