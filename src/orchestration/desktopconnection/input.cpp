#include <string>
#include <utility>

#include "core/json.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/pipe_session.h"
#include "orchestration/desktopconnection/screen.h"
#include "screen/remotesession/input_message.h"

namespace cadrem::desktopconnection {
namespace {

constexpr size_t kMaxInputBytes = 65'536;

// Members the value leaves out are zero, as in a fresh record.
Result<screenvideo::Options> decode_options(std::string_view value) {
  screenvideo::Options o;
  json::Reader r(value);
  CADREM_TRY(screenvideo::read_options(r, o, true));
  CADREM_TRY(r.finish());
  return o;
}

}  // namespace

Status Manager::input(std::string_view id, std::string_view kind, std::string_view value) {
  CADREM_ASSIGN(auto record, connection(id));
  if (value.size() > kMaxInputBytes || value.find_first_of("\r\n") != std::string_view::npos)
    return fail(kErrInputInvalid);
  bool handled = false;
  Status result = pending_pipe_input(*record, kind, value, handled);
  if (!handled) result = ScreenOps::input(*record, kind, value, handled);
  if (!handled) return fail(kErrInputState);
  return result;
}

Status ScreenOps::input(Connection& c, std::string_view kind, std::string_view value,
                        bool& handled) {
  handled = true;
  std::unique_lock lock(c.mu_);
  const bool screen = c.view_.screen.has_value() && c.screen_;
  const bool active = c.view_.phase == Phase::kActive;
  const bool provider = c.view_.action == Action::kProvide;
  if (kind == "approve") {
    const bool payload_mode = c.feature_ == Feature::kScreen || c.feature_ == Feature::kRemote ||
                              c.view_.network || c.view_.terminal;
    if (c.view_.phase != Phase::kApproval || !payload_mode || !c.screen_)
      return fail(kErrInputState);
    c.view_.phase = Phase::kConnecting;
    c.screen_->approval->set();
    return ok();
  }
  if (kind == "screen-hdr-capabilities") {
    if (!screen || !active) return fail(kErrInputState);
    auto hook = c.screen_->hdr;
    lock.unlock();
    if (!hook || (value != "true" && value != "false")) return fail(kErrHdrCapabilities);
    return hook(value == "true");
  }
  if (kind == "screen-options") {
    if (!screen) return fail(kErrInputState);
    if (active && (!provider || c.screen_->configure)) {
      auto hook = c.screen_->configure;
      lock.unlock();
      if (!hook) return fail(kErrOptionsUnsupported);
      CADREM_ASSIGN(screenvideo::Options o, decode_options(value));
      return hook(o);
    }
    if (provider && c.view_.phase != Phase::kClosed) {
      CADREM_ASSIGN(screenvideo::Options o, decode_options(value));
      CADREM_TRY(o.validate());
      if (o.hdr) return fail(kErrHdrRequiresActive);
      c.view_.screen->options = o;
      return ok();
    }
    return fail(kErrInputState);
  }
  if (kind == "remote-input") {
    if (c.feature_ != Feature::kRemote || provider || !active || !c.screen_)
      return fail(kErrInputState);
    auto hook = c.screen_->remote_send;
    lock.unlock();
    if (!hook) return fail(remotesession::kErrNotActive);
    CADREM_ASSIGN(remoteinput::Event e, remotesession::decode(as_bytes(value)));
    return hook(e);
  }
  handled = false;
  return ok();
}

}  // namespace cadrem::desktopconnection
