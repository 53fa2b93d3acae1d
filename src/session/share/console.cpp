// The console over the typed entry: its arguments become the parameters, the entry's events
// the observer's.
#include "session/share/console.h"

#include "session/share/options.h"

namespace cadrem::share {
namespace {

// Only a leading "join" selects the joining side; an empty list, or "join" in a later place, goes
// whole to parse_options and keeps the default side, kInitiator.
Result<Params> params_of(const std::vector<std::string>& args, std::string_view connect_url) {
  if (args.empty() || args[0] != "join") {
    CADREM_ASSIGN(Options o, parse_options(args, connect_url));
    Params p;
    p.options = std::move(o);
    return p;
  }
  // The joining side takes only "--v2" (required) and "--diagnostic-log PATH".
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // parse_options supplies the values, such as the log catalogue; the loop below then narrows what
  // this side accepts to its two options.
  auto o = parse_options(rest, connect_url);
  if (!o || !o->v2) return fail(kErrArgumentsInvalid);
  // The extra step passes over the path, so its text is never judged as an option: for "--v2
  // --diagnostic-log x", indexes 0 and 1 are checked and 2 is skipped.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--diagnostic-log") {
      ++i;
    } else if (rest[i] != "--v2") {
      return fail(kErrArgumentsInvalid);
    }
  }
  Params p;
  p.side = Side::kJoiner;
  p.options = std::move(*o);
  return p;
}

Status run_console(const Context& ctx, const Environment& env, const std::vector<std::string>& args,
                   Input* input, Output* output, std::string_view connect_url, Observer observer,
                   const webrtcpeer::Options& peer_base) {
  CADREM_ASSIGN(Params params, params_of(args, connect_url));
  params.peer_base = peer_base;
  params.input = input;
  params.output = output;
  EventSink sink;
  // Without an observer the sink must stay empty too: run passes nullptr, and a lambda wrapped
  // around an empty std::function would throw when the first event called it.
  if (observer) {
    sink = [observer = std::move(observer)](const ShareEvent& e) {
      observer(Event{std::string(event_kind_text(e.kind)), e.value, e.data});
    };
  }
  return share::run(ctx, env, std::move(params), std::move(sink));
}

}  // namespace

Status run(const Context& ctx, const Environment& env, const std::vector<std::string>& args,
           Input* input, Output* output, std::string_view connect_url,
           const webrtcpeer::Options& peer_base) {
  return run_console(ctx, env, args, input, output, connect_url, nullptr, peer_base);
}

Status run_with_events(const Context& ctx, const Environment& env,
                       const std::vector<std::string>& args, Input* input, Output* output,
                       std::string_view connect_url, Observer observer,
                       const webrtcpeer::Options& peer_base) {
  return run_console(ctx, env, args, input, output, connect_url, std::move(observer), peer_base);
}

}  // namespace cadrem::share
