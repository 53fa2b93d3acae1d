/*
 * Puts a console in front of the tunnel run. run_with_events checks what it was given, starts
 * reading input, turns the arguments into Params through a table of command forms, and hands a
 * ConsoleSink to the typed run. That sink answers the run's calls by writing text and reading
 * lines, and tells an optional observer about prompts, tokens and the active grant. The plain run
 * is the same path with no observer. A write that fails or a consent that is refused comes back as
 * an error and ends the tunnel.
 */
#include "terminal/tunnel/session.h"

#include <algorithm>
#include <array>
#include <span>

#include "core/duration.h"
#include "terminal/tunnel/errors.h"

namespace cadrem::tunnel {
namespace {

// The console as the run's sink: each call writes its message in one write, or reads one line.
class ConsoleSink final : public EventSink {
 public:
  ConsoleSink(InputLines& in, ConsoleOutput& out, const Observer& observer)
      : in_(in), out_(out), observer_(observer) {}

  Status approve_provide(const Context& ctx, const ProviderGrantView& g) override {
    return ask_consent(ctx, "Temporary Cadrem " + g.profile + " provider\ntarget: " + g.target +
                                "\nduration: " + format_duration(g.duration) +
                                "\nmax concurrent streams: " + std::to_string(g.max_streams) +
                                "\nmax aggregate bytes: " + std::to_string(g.max_bytes) +
                                "\npath policy: direct only\nNo DNS, proxy, public listener, "
                                "service, or shell server will be enabled.\n" +
                                std::string(kProviderConsentQuestion));
  }
  Status show_invitation(const std::string& token) override {
    CADREM_TRY(
        write("\n" + std::string(kInvitationHeader) + token + "\n\n" + std::string(kAnswerPrompt)));
    // The observer hears of the token only after it has been written, so a failed write ends the
    // run without an event. show_answer and the two active calls keep the same order.
    emit(EventKind::kInvitation, token);
    return ok();
  }
  // Writes no prompt of its own, as show_invitation has already put kAnswerPrompt after the token.
  Result<std::string> read_answer(const Context& ctx) override { return in_.next(ctx); }

  Result<std::string> read_invitation(const Context& ctx) override {
    CADREM_TRY(write(kInvitationPrompt));
    return in_.next(ctx);
  }
  Status approve_join(const Context& ctx, const JoinerGrantView& g) override {
    return ask_consent(
        ctx, "Temporary Cadrem " + g.profile + " join\nremote exact target: " + g.target +
                 "\nlocal listener: " + g.listener +
                 " (loopback only)\nduration: " + format_duration(g.duration) +
                 "\nmax concurrent streams: " + std::to_string(g.max_streams) +
                 "\nmax aggregate bytes: " + std::to_string(g.max_bytes) +
                 "\nThe system SSH client retains host-key and user authentication when this is "
                 "the SSH preset.\n" +
                 std::string(kJoinerConsentQuestion));
  }
  Status show_answer(const std::string& token) override {
    CADREM_TRY(write("\n" + std::string(kAnswerHeader) + token + "\n"));
    emit(EventKind::kAnswer, token);
    return ok();
  }

  Status connected(std::string_view local_type, std::string_view remote_type) override {
    return write(std::string(kConnectedPrefix) + std::string(local_type) + "/" +
                 std::string(remote_type) + "); opening authenticated application control.\n");
  }
  Status provider_active(const ProviderActive& a) override {
    CADREM_TRY(write(std::string(kGrantActivePrefix) + " " + a.profile + " -> " + a.target + " (" +
                     std::to_string(a.max_streams) + " streams, " + std::to_string(a.max_bytes) +
                     " aggregate bytes).\n"));
    emit(EventKind::kActive);
    return ok();
  }
  Status joiner_active(const JoinerActive& a) override {
    CADREM_TRY(write(std::string(kListeningPrefix) + " " + a.listener + " -> " + a.target +
                     " (Direct, application E2EE).\n"));
    emit(EventKind::kActive);
    return ok();
  }

 private:
  Status write(std::string_view text) {
    if (!out_.write(text)) return fail(kErrOutputFailed);
    return ok();
  }
  // Does nothing without an observer, so callers need not ask whether there is one.
  void emit(EventKind kind, std::string value = {}) {
    if (observer_) observer_(Event{kind, std::move(value)});
  }
  // The event goes out before the read, so an observer learns of the question while the answer is
  // still awaited. A line that is_consent does not accept is a denial; a failed read keeps its own
  // error.
  Status ask_consent(const Context& ctx, const std::string& prompt) {
    CADREM_TRY(write(prompt));
    emit(EventKind::kConsentPrompt, prompt);
    CADREM_ASSIGN(std::string line, in_.next(ctx));
    if (!is_consent(line)) return fail(kErrConsentDenied);
    return ok();
  }

  InputLines& in_;
  ConsoleOutput& out_;
  const Observer& observer_;
};

// The console's command forms, sorted: the first argument picks the row, the rest are its
// options.
struct CommandForm {
  std::string_view form;
  Result<Params> (*parse)(const std::vector<std::string>& rest, Feature feature);
};

constexpr std::array kCommandForms = {
    CommandForm{"join",
                [](const std::vector<std::string>& rest, Feature feature) -> Result<Params> {
                  CADREM_ASSIGN(JoinOptions o, parse_join_options(rest));
                  // The join options do not carry the feature, so it travels beside them for
                  // run_joiner to compare with the invitation's.
                  return JoinParams{std::move(o), feature};
                }},
    CommandForm{"provide",
                [](const std::vector<std::string>& rest, Feature feature) -> Result<Params> {
                  CADREM_ASSIGN(ProvideOptions o, parse_provide_options(rest, feature));
                  return o;
                }},
};
// greater_equal looks for neighbours where the first is not smaller than the second. Finding none
// proves a strictly rising order, so a second "join" row, or a row out of place, stops the build.
// The binary search in parse_command depends on that order.
static_assert(std::ranges::adjacent_find(kCommandForms, std::ranges::greater_equal{},
                                         &CommandForm::form) == kCommandForms.end(),
              "command forms are sorted and each appears once");

Result<Params> parse_command(const std::vector<std::string>& args, Feature feature) {
  if (args.empty()) return fail(kErrArgumentsInvalid);
  auto row =
      std::ranges::lower_bound(kCommandForms, std::string_view(args[0]), {}, &CommandForm::form);
  // lower_bound gives the first form not smaller than the argument, which need not be a match:
  // "list" lands on "provide" and "zebra" on the end. Both are refused here.
  if (row == kCommandForms.end() || row->form != args[0]) return fail(kErrArgumentsInvalid);
  return row->parse(std::vector<std::string>(args.begin() + 1, args.end()), feature);
}

}  // namespace

Status run_with_events(const Context& ctx, const std::vector<std::string>& args,
                       ConsoleInput* input, ConsoleOutput* output, Feature feature,
                       const Observer& observer, const RunOptions& options) {
  if (!input || !output || !options.entropy || !options.wall || !options.loops.clock ||
      !options.loops.entropy)
    return fail(kErrContextInvalid);
  CADREM_TRY(require_tunnel_profile(feature));
  // Comes before the input task starts, so an empty command line reads no input; parse_command
  // makes the same check for itself.
  if (args.empty()) return fail(kErrArgumentsInvalid);
  // The input task starts before the options are read, and lives until the input or the
  // context ends, also when they are refused.
  InputLines lines(ctx, *input);
  CADREM_ASSIGN(Params params, parse_command(args, feature));
  // The sink keeps references to lines, the output and the observer, all of which outlive the run
  // call below.
  ConsoleSink sink(lines, *output, observer);
  return run(ctx, params, sink, options);
}

Status run(const Context& ctx, const std::vector<std::string>& args, ConsoleInput* input,
           ConsoleOutput* output, Feature feature, const RunOptions& options) {
  // The nullptr becomes an empty Observer, a temporary that lives until the call returns, so the
  // sink's reference to it stays valid throughout.
  return run_with_events(ctx, args, input, output, feature, nullptr, options);
}

}  // namespace cadrem::tunnel
