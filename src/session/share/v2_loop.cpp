#include "session/share/run_state.h"

namespace cadrem::share {

Status run_v2_messages(const Context&, RunState&, LineReader&, std::shared_ptr<webrtcpeer::Peer>,
                       std::shared_ptr<payload::Channel>, std::string_view,
                       std::optional<logtail::Catalog>) {
  return fail("V2_SESSION_STATE_INVALID", "the version 2 loop is not built yet");
}

}  // namespace cadrem::share
