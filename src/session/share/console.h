// The share console: a line-oriented session driver. It reads lines from an input, writes
// prompts and JSON records to an output, and bootstraps its own direct peer connection from a
// one-time invitation link and a pasted answer token, with no rendezvous server.
//
// Version 1 (the default) runs one temporary message grant over the payload channel; version 2
// ("--v2") only connects, then runs a peer session driven by slash commands, one JSON record per
// line. The first argument "join" selects the joining side (version 2 only), which reads the
// link from its input, never from its arguments.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "peer/webrtcpeer/peer.h"
#include "session/share/entry.h"
#include "session/share/errors.h"
#include "session/share/lines.h"

namespace cadrem::share {

// One observer notification: "approval", "invitation", "answer", "active", "authority" or
// "event", with its text (`value`) or JSON (`data`).
struct Event {
  std::string kind;
  std::string value;
  std::string data;
};
// Called synchronously on the task that emits; the task waits for it.
using Observer = std::function<void(const Event&)>;

// Runs one console session to its end: none after an orderly end, else the error. The arguments
// become the typed entry's parameters (entry.h), its events the observer's.
// `connect_url` empty means the built-in connect page. `peer_base` is the base of the peer's
// options (engine, ICE servers); the console sets the rest.
Status run(const Context& ctx, const Environment& env, const std::vector<std::string>& args,
           Input* input, Output* output, std::string_view connect_url,
           const webrtcpeer::Options& peer_base = {});
Status run_with_events(const Context& ctx, const Environment& env,
                       const std::vector<std::string>& args, Input* input, Output* output,
                       std::string_view connect_url, Observer observer,
                       const webrtcpeer::Options& peer_base = {});

}  // namespace cadrem::share
