/*
 * Carries option changes and HDR readiness over the same channel as the video. A read task sorts
 * what arrives by tag: requests go to the apply task through a one-slot queue, replies go to the
 * waiting requester through pending_, and other messages go on to in_. The apply task judges each
 * request it takes and answers it. All of this hangs on ctx_, so cancelling it stops both tasks
 * and ends a waiting request.
 */
#include "screen/screenvideo/option_channel.h"

#include "core/ignore.h"
#include "core/json.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {
namespace {

constexpr auto kReplySendLimit = std::chrono::seconds(1);
constexpr auto kReadinessSendLimit = std::chrono::seconds(1);
constexpr auto kRequestLimit = std::chrono::seconds(3);
constexpr auto kHdrRequestLimit = std::chrono::seconds(8);

Status send_within(const Context& parent, Channel& c, ByteView m, std::chrono::nanoseconds limit,
                   const SteadyClock& clock) {
  auto [ctx, cancel] = Context::with_timeout(parent, limit, clock);
  CancelOnExit done(cancel);
  return c.send(ctx, m);
}

}  // namespace

Bytes option_message(std::string_view tag, const OptionMessage& m) {
  json::Writer w;
  w.begin_object();
  w.member("id", m.id);
  w.key("options");
  write_options(w, m.options);
  if (!m.error.empty()) w.member("error", m.error);
  w.end_object();
  ByteWriter out;
  out.text(tag).text(w.str());
  return out.take();
}

// Every failure becomes the one protocol error. A JSON null, like an object without an id, leaves
// m.id at 0 and is refused by the check after decoding.
Result<OptionMessage> decode_option(ByteView data) {
  if (data.size() > kMaxOptionJsonBytes) return fail(kErrProtocol);
  OptionMessage m;
  auto decoded = json::decode_strict(data, [&](json::Reader& r) -> Status {
    if (r.try_null()) return ok();
    return json::read_object(
        r, {{"id", [&](json::Reader& v) { return json::read(v, m.id); }},
            {"options", [&](json::Reader& v) { return read_options(v, m.options, false); }},
            {"error", [&](json::Reader& v) { return json::read(v, m.error); }}});
  });
  if (!decoded || m.id == 0) return fail(kErrProtocol);
  return m;
}

Bytes hdr_readiness_message(bool ready) {
  ByteWriter w;
  w.text(kTagHdrReadiness).u8(ready ? 1 : 0);
  return w.take();
}

std::unique_ptr<OptionChannel> new_option_channel(const Context& ctx, Channel& c,
                                                  OptionChannel::ApplyFunction apply,
                                                  std::function<Options()> current,
                                                  std::function<bool()> enabled,
                                                  const SteadyClock& clock) {
  std::unique_ptr<OptionChannel> oc(
      new OptionChannel(ctx, c, std::move(apply), std::move(current), std::move(enabled), clock));
  oc->start();
  return oc;
}

OptionChannel::OptionChannel(const Context& ctx, Channel& c, ApplyFunction apply,
                             std::function<Options()> current, std::function<bool()> enabled,
                             const SteadyClock& clock)
    : inner_(c),
      apply_(std::move(apply)),
      current_(std::move(current)),
      enabled_(std::move(enabled)),
      clock_(clock) {
  // A child context lets close() stop this channel's tasks without cancelling the caller's
  // context.
  std::tie(ctx_, cancel_) = Context::with_cancel(ctx);
}

OptionChannel::~OptionChannel() { ignore_result(close(), "a destructor has nobody to tell"); }

void OptionChannel::start() {
  tasks_.spawn([this] { read_task(); });
  tasks_.spawn([this] { apply_task(); });
}

Status OptionChannel::close() {
  // call_once also holds a second, simultaneous caller until the join has finished, so no caller
  // returns while a task still runs.
  std::call_once(close_once_, [this] {
    cancel_();
    tasks_.join();
  });
  return ok();
}

std::optional<Options> OptionChannel::video_configuration() const {
  if (!apply_) return std::nullopt;
  return current_();
}

std::optional<Error> OptionChannel::incoming_fault() const {
  std::lock_guard lock(mu_);
  return fault_;
}

void OptionChannel::read_task() {
  bool fault = false;
  while (true) {
    auto got = inner_.incoming().pop(ctx_);
    if (!got) break;
    const SecretBytes& m = *got;

    if (has_tag(m, kTagHdrReadiness)) {
      // A valid message is the 4 tag bytes plus one byte of 0 or 1. Only the applying side accepts
      // it.
      if (apply_ == nullptr || m.size() != 5 || m[4] > 1) {
        fault = true;
        break;
      }
      // The readiness is kept even while changes are not allowed; acting on it waits for then.
      peer_hdr_ = m[4] == 1;
      // The fallback is applied on this task, so no further message is read until apply_ returns.
      if (m[4] == 0 && enabled_()) {
        Options o = current_();
        if (o.hdr) {
          o.hdr = false;
          ignore_result(apply_(o),
                        "the options without HDR are a fallback; the refusal is already reported");
        }
      }
      continue;
    }

    bool is_request = has_tag(m, kTagOptionRequest);
    if (is_request || has_tag(m, kTagOptionReply)) {
      auto om = decode_option(m.view().subspan(4));
      if (!om) {
        fault = true;
        break;
      }
      if (!is_request) {
        if (apply_) {
          fault = true;
          break;
        }
        // The shared pointer is copied under the lock and used after it, so the queue stays alive
        // even if the requester erases its entry in between.
        std::shared_ptr<Queue<OptionMessage>> waiter;
        {
          std::lock_guard lock(mu_);
          auto it = pending_.find(om->id);
          if (it != pending_.end()) waiter = it->second;
        }
        if (waiter) waiter->try_push(std::move(*om));  // a requester that gave up is not waited on
        continue;
      }
      if (!apply_) {
        fault = true;
        break;
      }
      // With one request being applied and one waiting, a third finds the queue full. That is a
      // fault unless the channel is already being cancelled.
      if (!apply_queue_.try_push(std::move(*om))) {
        fault = !ctx_.done();
        break;
      }
      continue;
    }

    // This push may wait. When the consumer leaves in_ full, reading stops, and option messages
    // behind it wait too.
    if (!in_.push(ctx_, std::move(*got))) break;
  }
  cancel_();
  // The fault is stored before in_ closes, so a reader that finds the queue closed can already see
  // why.
  if (fault) {
    std::lock_guard lock(mu_);
    fault_ = Error(kErrProtocol);
  }
  in_.close();
  done_.set();
}

// Each request taken is answered with its own id and options, refused or not. The checks run from
// id to state, option values and HDR readiness, so apply_ sees only requests that passed them all.
void OptionChannel::apply_task() {
  uint64_t highest = 0;
  while (true) {
    auto got = apply_queue_.pop(ctx_);
    if (!got) break;
    OptionMessage reply = std::move(*got);
    std::string error;
    if (reply.id <= highest || !reply.error.empty()) {
      error = kErrOptionsRequestInvalid;
    } else if (!enabled_()) {
      error = kErrOptionsNotActive;
    } else if (auto valid = reply.options.validate(); !valid) {
      error = valid.error().text();
    } else if (reply.options.hdr && !(local_hdr_ && peer_hdr_)) {
      error = kErrHdrReceiverUnsupported;
    } else if (auto applied = apply_(reply.options); !applied) {
      error = applied.error().text();
    }
    reply.error = error;
    if (!send_within(ctx_, inner_, option_message(kTagOptionReply, reply), kReplySendLimit, clock_))
      break;
    // A refused request uses up its id too. The maximum keeps a stale id from lowering the mark:
    // after 5, a request with id 4 is refused and the mark stays 5.
    highest = std::max(highest, reply.id);
  }
  apply_done_.set();
}

Status OptionChannel::request(const Options& o) {
  if (o.hdr && !local_hdr_) return fail(kErrHdrReceiverUnsupported);
  CADREM_TRY(o.validate());
  // A second caller is told at once that a request is running instead of queueing behind it. The
  // lock is held until this request returns.
  std::unique_lock serial(serial_, std::try_to_lock);
  if (!serial.owns_lock()) return fail(kErrOptionsBusy);
  if (apply_ || !enabled_()) return fail(kErrOptionsUnsupported);
  if (auto e = ctx_.err()) return fail(*e);

  const auto limit = o.hdr ? kHdrRequestLimit : kRequestLimit;
  // The deadline is fixed before sending, so time spent in the send shortens the wait for the
  // reply.
  const SteadyTime until = clock_.now() + limit;
  const uint64_t id = ++next_;
  // The reply queue is registered before the request goes out, or a quick reply would find no
  // waiter and be dropped.
  auto reply = std::make_shared<Queue<OptionMessage>>(1);
  {
    std::lock_guard lock(mu_);
    pending_[id] = reply;
  }
  // Removes the entry on every return path, so a late reply finds nobody and pending_ does not
  // grow.
  struct Unregister {
    OptionChannel* self;
    uint64_t id;
    ~Unregister() {
      std::lock_guard lock(self->mu_);
      self->pending_.erase(id);
    }
  } unregister{this, id};

  CADREM_TRY(
      send_within(ctx_, inner_, option_message(kTagOptionRequest, {id, o, ""}), limit, clock_));
  while (true) {
    // The reply is looked for before cancellation and the deadline, so one that has already
    // arrived still counts.
    if (auto got = reply->try_pop()) {
      if (!got->error.empty()) return fail(Error(got->error));
      // The applying side echoes the options it was asked for, so a success reply with others
      // breaks the protocol.
      if (got->options != o) return fail(kErrProtocol);
      return ok();
    }
    if (auto e = ctx_.err()) return fail(*e);
    if (clock_.now() >= until) return fail(kContextDeadlineExceeded);
    ignore_result(clock_.wait_until({reply.get(), &ctx_}, until),
                  "whichever ended the wait, what follows looks at the state again");
  }
}

// The applying side sends nothing: losing readiness makes it apply the current options without
// HDR. The requesting side tells its peer. The flags change first, so they hold the new value even
// if the call then fails.
Status OptionChannel::set_local_hdr(bool ready) {
  local_hdr_ = ready;
  // This flag is set and never cleared, so HDR frames remain acceptable after readiness is
  // withdrawn.
  if (ready) hdr_receive_allowed_ = true;
  if (apply_) {
    if (ready) return ok();
    Options o = current_();
    if (!o.hdr) return ok();
    o.hdr = false;
    return apply_(o);
  }
  if (!enabled_()) return fail(kErrOptionsNotActive);
  return send_within(ctx_, inner_, hdr_readiness_message(ready), kReadinessSendLimit, clock_);
}

}  // namespace cadrem::screenvideo
