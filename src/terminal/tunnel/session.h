// The tunnel console: one tunnel end driven by text, as a person or a pipe-driven caller runs
// it. The arguments name the end and its options; the dialogue goes through the console input
// and output; the typed entry of run.h does the work.
//
// The console texts are an interface: callers recognise the consent prompt, the tokens and the
// active state by the texts of texts.h, so each message is written in one single write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "core/context.h"
#include "core/error.h"
#include "terminal/tunnel/console.h"
#include "terminal/tunnel/options.h"
#include "terminal/tunnel/run.h"
#include "terminal/tunnel/texts.h"

namespace cadrem::tunnel {

enum class EventKind : uint8_t {
  kConsentPrompt = 1,  // the whole prompt as written
  kInvitation = 2,     // provider: the invitation token
  kAnswer = 3,         // joiner: the answer token
  kActive = 4,         // "Grant active:" or "Listening:" written
};

struct Event {
  EventKind kind;
  std::string value;
};

// Called on the run's own task; it must return promptly.
using Observer = std::function<void(const Event&)>;

// `args` is "provide" and the provider's options, or "join" and "--listen"; `feature` is 513 or
// 515. Returns why the tunnel ended.
Status run_with_events(const Context& ctx, const std::vector<std::string>& args,
                       ConsoleInput* input, ConsoleOutput* output, Feature feature,
                       const Observer& observer, const RunOptions& options);
Status run(const Context& ctx, const std::vector<std::string>& args, ConsoleInput* input,
           ConsoleOutput* output, Feature feature, const RunOptions& options);

}  // namespace cadrem::tunnel
