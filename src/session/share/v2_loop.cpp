// The version 2 event loop: opens the peer session on the connection, then turns every event of
// the session into one record, announces what waits for a local action, and runs one slash
// command at a time on a worker task.
#include <set>
#include <variant>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/task_group.h"
#include "session/share/commands.h"
#include "session/share/previews.h"
#include "session/share/record.h"
#include "session/share/run_state.h"
#include "session/share/texts.h"

namespace cadrem::share {
namespace {

// Both the period of periodic() and the longest that one wait lasts while nothing else happens.
constexpr auto kTick = std::chrono::milliseconds(100);

// Everything here runs on the thread that called run(), apart from the task spawned in
// input_line(). That task uses session_ and hands its result back through completion_, so busy_,
// turn_ and the announced sets need no lock. Keep writes of records on the loop's side too:
// write() is not called from the worker.
class V2Loop {
 public:
  V2Loop(const Context& ctx, RunState& state, LineReader& lines,
         std::shared_ptr<peersession::Session> session, bool log_configured)
      : ctx_(ctx),
        state_(state),
        lines_(lines),
        session_(std::move(session)),
        log_configured_(log_configured) {}

  Status run() {
    Status result = loop();
    // End work: the session first, so that a worker blocked in one of its operations returns.
    auto closed = session_->close();
    // The worker's task holds a plain `this`, so it must have ended before run() returns and the
    // loop object goes away.
    workers_.join();
    // The session's own failure often comes back from both; it is reported once.
    if (!result && closed && result.error() == *closed) return result;
    // Two different failures are both kept, the loop's own first.
    if (!result && closed) return fail(Error::join({result.error(), *closed}));
    // A failing close turns even an orderly end, such as "/stop", into an error.
    if (closed) return fail(*closed);
    return result;
  }

 private:
  // The order is the one in which loop() rotates. kSourceCount is the modulus and not a source, so
  // new entries go before it.
  enum Source { kLines, kTicker, kCompletion, kEvents, kDone, kContext, kSourceCount };

  // What a source waits on; the ticker has nothing (it is the wait's time-out). A switch, so
  // that a source added to the list without its waitable does not build.
  const Waitable* waitable(Source source) {
    switch (source) {
      case kLines:
        return &lines_.queue();
      case kTicker:
      case kSourceCount:
        return nullptr;
      case kCompletion:
        return &completion_;
      case kEvents:
        return &session_->events();
      case kDone:
        return &session_->done();
      case kContext:
        return &ctx_;
    }
    return nullptr;
  }

  Status loop() {
    const SteadyClock& clock = state_.env.steady;
    state_.emit(EventKind::kActive, "");
    Record ready = kind_record(kRecordReady);
    set_text(ready, "approval", kReadyApproval);
    set_texts(ready, "commands", command_forms());
    set_bool(ready, "logSourceConfigured", log_configured_);
    // Written ahead of the first wait, so this is the first record the loop produces, before that
    // of any event or command.
    CADREM_TRY(write(ready));
    SteadyTime next_tick = clock.now() + kTick;
    for (;;) {
      // The ticker is left out of this list, since its due time is the wait's time-out.
      auto woke = clock.wait_until({waitable(kLines), waitable(kCompletion), waitable(kEvents),
                                    waitable(kDone), waitable(kContext)},
                                   next_tick);
      // A time-out is the normal way to reach a tick, so it goes on to the search below.
      if (!woke && !woke.error().is(kWaitTimeout)) return fail(woke.error());
      // The wait prefers list order; serving from a rotating start keeps every source fair. The
      // session's events come in the order published, so no feature waits behind another.
      int source = -1;
      // With turn_ at 4 the search runs kDone, kContext, kLines, kTicker, kCompletion, kEvents and
      // takes the first one ready. One source is served per round, then the wait starts again.
      for (int i = 0; i < kSourceCount && source < 0; ++i) {
        const auto at = static_cast<Source>((turn_ + i) % kSourceCount);
        const Waitable* w = waitable(at);
        if (w ? w->ready() : clock.now() >= next_tick) source = at;
      }
      // Moves on by one whichever source was found, also when none was.
      turn_ = (turn_ + 1) % kSourceCount;
      if (source < 0) continue;
      if (source == kTicker) {
        // A tick due at 100 ms but served at 350 ms puts the next one at 450 ms.
        next_tick = clock.now() + kTick;  // late ticks collapse into one
        CADREM_TRY(periodic());
        continue;
      }
      auto outcome = serve(static_cast<Source>(source));
      if (!outcome) return fail(outcome.error());
      // The end itself carries no error; session_error() decides whether the session's failure is
      // reported.
      if (*outcome) return session_error();
    }
  }

  // True when the loop ends (with the session's recorded failure, if any); an error ends it too.
  Result<bool> serve(Source source) {
    switch (source) {
      case kLines: {
        auto item = lines_.queue().try_pop();
        if (!item) {
          // Looked at only after a pop came back empty. An empty queue that is still open just
          // means there is nothing to do now, while a closed one is the end of input and counts as
          // an orderly end.
          if (!lines_.queue().closed()) return false;
          ended_quietly_ = true;
          return true;
        }
        // An item can carry a read error in place of a line, and that error ends the loop.
        if (item->err) return fail(*item->err);
        CADREM_ASSIGN(bool stop, input_line(std::move(item->line)));
        if (stop) ended_quietly_ = true;
        return stop;
      }
      case kCompletion: {
        auto item = completion_.try_pop();
        if (!item) return false;
        CADREM_TRY(complete(std::move(*item)));
        return false;
      }
      case kEvents: {
        auto e = session_->events().try_pop();
        // A closed event queue ends the loop without setting ended_quietly_, so a failure recorded
        // by the session is still reported.
        if (!e) return session_->events().closed();
        // One overload per kind of event: a kind without one does not build.
        CADREM_TRY(std::visit([this](auto& event) { return show(event); }, *e));
        return false;
      }
      case kDone:
        return true;
      case kContext:
        // Cancellation from outside is an orderly end, like "/stop".
        ended_quietly_ = true;
        return true;
      default:
        return false;
    }
  }

  Status show(peersession::Message& m) {
    Record r = kind_record("v2-message");
    set_hex(r, "streamId", m.stream_id);
    set_text(r, "text", m.text);
    return write(r);
  }

  Status show(peersession::DocumentEvent& e) {
    const auto& st = e.state;
    Record r = kind_record("v2-document-state");
    set_number(r, "documentVersion", st.document_version);
    set_number(r, "nextRevision", st.next_revision);
    set_hex(r, "streamId", e.stream_id);
    set_text(r, "text", as_chars(st.text_bytes));
    // `st` refers to this same state, so the wipe has to follow the last read through it.
    secure_wipe(e.state.text_bytes);
    return write(r);
  }

  Status show(peersession::AnnotationEvent& e) {
    const auto& st = e.state;
    Record r = kind_record("v2-annotation-state");
    // Strokes are reported as counts only; their points stay out of the record.
    set_number(r, "activeStrokes", st.active.size());
    set_number(r, "completedStrokes", st.completed.size());
    set_number(r, "nextSequence", st.next_sequence);
    set_hex(r, "streamId", e.stream_id);
    set_number(r, "totalPoints", st.total_points);
    return write(r);
  }

  Status show(peersession::HealthEvent& e) { return write(health_output(e.stream_id, e.state)); }

  Status show(peersession::NetworkEvent& e) { return write(network_output(e.stream_id, e.state)); }

  Status show(peersession::ServiceEvent& e) {
    // The record is built before the two ids are wiped, because it is made from them.
    Record r = service_output(e.stream_id, e.state);
    secure_wipe(e.stream_id);
    secure_wipe(e.state.status_id);
    return write(r);
  }

  Status show(peersession::LogEvent& e) {
    Record r = log_output(e.stream_id, e.event);
    secure_wipe(e.stream_id);
    secure_wipe(e.event.tail_id);
    return write(r);
  }

  Status show(peersession::CursorEvent& e) {
    const auto& p = e.payload;
    Record r = kind_record("v2-cursor-state");
    // The stream id of a cursor event appears under the key "laneId", unlike the "streamId" of its
    // neighbours.
    set_hex(r, "laneId", e.stream_id);
    set_number(r, "sequence", p.sequence);
    set_number(r, "surfaceGeneration", p.surface_generation);
    set_hex(r, "surfaceId", p.surface_id);
    set_number(r, "visibility", p.visibility);
    set_number(r, "x", p.x);
    set_number(r, "y", p.y);
    return write(r);
  }

  // Drained and shown, so that a playback the peer drives never stalls its publisher.
  Status show(peersession::PlaybackEvent& e) {
    const auto& st = e.state;
    Record r = kind_record("v2-playback-state");
    set_number(r, "mode", st.state.mode);
    set_number(r, "nextRevision", st.next_revision);
    set_number(r, "playbackVersion", st.playback_version);
    set_number(r, "positionMs", st.state.position_ms);
    set_number(r, "rateMilli", st.state.rate_milli);
    set_hex(r, "streamId", e.stream_id);
    return write(r);
  }

  Status show(peersession::BundleEvent& e) {
    auto r = bundle_output(e.document.view());
    // Stands before the error check, so the id is wiped on both outcomes.
    secure_wipe(e.stream_id);
    if (!r) return fail(r.error());
    return write(*r);
  }

  Status show(peersession::WhiteboardEvent& e) {
    Record r = kind_record("v2-whiteboard-state");
    set_number(r, "nextRevision", e.state.next_revision);
    set_hex(r, "streamId", e.stream_id);
    set_raw(r, "strokes", whiteboard_strokes_json(e.state.strokes));
    set_number(r, "totalPoints", e.state.total_points);
    return write(r);
  }

  // The orderly ends have no error of their own; the others end with the session's failure.
  Status session_error() {
    // Tested first: after an orderly end a failure recorded in the session is not reported by the
    // loop.
    if (ended_quietly_) return ok();
    if (auto e = session_->err()) return fail(*e);
    return ok();
  }

  // True for "/stop".
  Result<bool> input_line(std::string line) {
    // The whole line has to match, and the test comes before the busy check, so "/stop" also works
    // while a command is running.
    if (line == kStopLine) return true;
    if (line == kBundleCancelLine) {
      // At once, also while a "/bundle-send" runs: that send then fails on the closed stream.
      CADREM_TRY(session_->cancel_bundles());
      CADREM_TRY(write(kind_record(kRecordBundleCanceled)));
      return false;
    }
    // A second command is turned away with a record, not queued; its line is dropped and has to be
    // entered again.
    if (busy_) {
      Record r = kind_record(kRecordCommandRejected);
      set_text(r, "reason", kErrCommandBusy);
      CADREM_TRY(write(r));
      return false;
    }
    // Set before the task starts and cleared in complete(), after the result has been taken from
    // completion_. So there is at most one result at a time, which is why a queue of one is
    // enough.
    busy_ = true;
    workers_.spawn([this, line = std::move(line)] {
      CommandResult result = run_v2_command(*session_, line);
      // Only a successful command that produced a record gets an action added.
      if (result.record && result.status) add_action(*result.record, line);
      ignore_result(completion_.try_push(std::move(result)), "room: one worker at a time");
    });
    return false;
  }

  Status complete(CommandResult item) {
    Record r;
    if (!item.status) {
      // A failed bundle send keeps the record it had built and gains the reason. Other failures
      // are replaced by a plain rejection with the error's text, so each completed command yields
      // one record.
      if (item.record && has_kind(*item.record, "v2-bundle-send")) {
        r = std::move(*item.record);
        set_text(r, "reason", item.status.error().text());
      } else {
        r = kind_record(kRecordCommandRejected);
        set_text(r, "reason", item.status.error().text());
      }
    } else {
      r = item.record ? std::move(*item.record) : kind_record(kRecordCommandRejected);
    }
    CADREM_TRY(write(r));
    // Cleared after the write, so the next command is accepted once this one's result is out. If
    // the write fails the flag stays set, but the loop ends then anyway.
    busy_ = false;
    return ok();
  }

  // Polls the session on each tick and announces what is new. Only the authority event is emitted
  // every time; the rest goes through the sets of ids already seen.
  Status periodic() {
    peersession::Session& s = *session_;
    state_.emit(EventKind::kAuthority, "", s.authority().to_json());
    const std::pair<std::string_view, std::vector<Bytes>> collectible[] = {
        {"health", s.collectible_health_streams()},
        {"log", s.collectible_log_streams()},
        {"network", s.collectible_network_streams()},
        {"service", s.collectible_service_streams()},
    };
    for (const auto& [feature, ids] : collectible) {
      // The last branch stands for "service" without testing for it, so a fifth feature in the
      // table needs a branch of its own here.
      const std::string_view action = feature == "health"    ? "/health-collect"
                                      : feature == "log"     ? "/log-poll"
                                      : feature == "network" ? "/network-collect"
                                                             : "/service-collect";
      for (const Bytes& id : ids) {
        // The key looks like "log:0a1b". The prefix lets the same id be announced once for each
        // feature. Keys are not removed, so a stream that becomes collectible again is not
        // announced twice.
        if (!announced_.insert(std::string(feature) + ":" + hex_encode(id)).second) continue;
        Record r = kind_record("v2-" + std::string(feature) + "-ready");
        set_text(r, "collection", "local " + std::string(action) + " action required");
        set_hex(r, "streamId", id);
        CADREM_TRY(write(r));
      }
    }
    for (const auto& req : s.pending_requests()) {
      // Request ids share the set with the streams. Being bare hex without a colon, they cannot
      // match a prefixed key.
      if (!announced_.insert(hex_encode(req.request_id)).second) continue;
      CADREM_ASSIGN(Record r, approval_preview(req, log_configured_));
      CADREM_TRY(write(r));
    }
    for (const auto& g : s.received_grants()) {
      // A set of its own, so that a grant whose id equals a request's id is still shown.
      if (!grants_seen_.insert(hex_encode(g.grant_id)).second) continue;
      Record r = kind_record(kRecordGrantReceived);
      set_number(r, "featureId", g.feature);
      set_hex(r, "grantId", g.grant_id);
      CADREM_TRY(write(r));
    }
    return ok();
  }

  // Each record goes out twice, as an event and as one printed line of JSON. The returned status
  // is that of the printing, and callers end the loop when it fails.
  Status write(const Record& r) {
    const std::string json = encode_record(r);
    state_.emit(EventKind::kRecord, "", json);
    return state_.print(json + "\n");
  }

  const Context& ctx_;
  RunState& state_;
  LineReader& lines_;
  const std::shared_ptr<peersession::Session> session_;
  const bool log_configured_;
  Queue<CommandResult> completion_{1};
  bool busy_ = false;
  bool ended_quietly_ = false;
  int turn_ = 0;
  std::set<std::string> announced_;
  std::set<std::string> grants_seen_;
  // Declared last, so it is destroyed before the queue and the session that its tasks use.
  TaskGroup workers_;
};

}  // namespace

Status run_v2_messages(const Context& ctx, RunState& state, LineReader& lines,
                       std::shared_ptr<webrtcpeer::Peer> peer,
                       std::shared_ptr<payload::Channel> secure, std::string_view role,
                       std::optional<logtail::Catalog> catalog) {
  // The loop needs only to know whether there is a catalog; the catalog itself moves into the
  // session's options.
  const bool log_configured = catalog.has_value();
  peersession::Options options;
  options.log_catalog = std::move(catalog);
  // These are pointers into `state`, which therefore has to outlive the session's use of them.
  options.clock = &state.env.steady;
  options.entropy = &state.env.entropy;
  // When opening fails the error is returned at once, and no ready record is written.
  CADREM_ASSIGN(auto session,
                peersession::Session::open_with_options(ctx, std::move(peer), std::move(secure),
                                                        role, std::move(options)));
  return V2Loop(ctx, state, lines, std::move(session), log_configured).run();
}

}  // namespace cadrem::share
