/*
 * Carries requests to the provider's authority and its snapshots back. On the provider, requests
 * from its user and from the stream go through `apply`, which stores the authority's snapshot as
 * the view and sends it. On the joiner, `command` sends requests and `serve` replaces the view
 * with each accepted snapshot. `mu_` guards the view, the stream, the local pauses and the counts,
 * and is released before `send`, which takes it again.
 */
#include "terminal/networksession/control.h"

#include "core/ignore.h"
#include "terminal/networksession/errors.h"

namespace cadrem::networksession {

using networkconfig::Request;
using networkconfig::Snapshot;

namespace {
std::string line_of(const auto& record) { return networkconfig::to_json(record) + "\n"; }
}  // namespace

Result<std::string> LineReader::next() {
  size_t scanned = 0;
  for (;;) {
    // Bytes after the line feed stay in `buf_` for the next call.
    const size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max_) return fail(kLineInvalid, "line too long");
      return line;
    }
    // One byte over the limit is let through, as it may be the carriage return that is dropped
    // later.
    if (buf_.size() > max_ + 1) return fail(kLineInvalid, "line too long");
    scanned = buf_.size();
    char chunk[4096];
    auto n = s_.read(std::span(reinterpret_cast<uint8_t*>(chunk), sizeof chunk));
    if (!n) return std::unexpected(n.error());
    buf_.append(chunk, *n);
  }
}

Control::Control(bool provider, const std::vector<std::string>& targets, Monitor* monitor)
    : provider_(provider), monitor_(monitor) {
  if (provider_) {
    authority_ = std::make_unique<networkconfig::Authority>(targets);
    view_ = authority_->snapshot();
  }
}

Snapshot Control::snapshot() const {
  std::lock_guard l(mu_);
  Snapshot s = view_;
  // Discards any list that came with the view; only this side's pauses count.
  s.local_paused.emplace();
  for (const auto& [i, paused] : local_paused_) {
    if (paused) s.local_paused->push_back(i);
  }
  return s;
}

void Control::event(const std::string& kind) {
  if (monitor_) monitor_->event("", kind);
}

Status Control::command(std::string_view raw) {
  auto r = networkconfig::from_json<Request>(raw);
  if (!r) return fail(kConfigInvalid);
  if (provider_) return apply(*r, true);
  if (r->kind == networkconfig::RequestKind::kLocalPause) {
    std::lock_guard l(mu_);
    if (r->index < 0 || r->index > 127) return fail(kTargetInvalid);
    local_paused_[r->index] = r->service.paused;
    event("local-pause");
    return ok();
  }
  using enum networkconfig::RequestKind;
  if (r->kind == kEdit || r->kind == kPermission || r->kind == kWithdraw) {
    return send(line_of(*r));
  }
  return fail(kConfigForbidden);
}

Status Control::send(std::string line) {
  std::shared_ptr<yamux::Stream> s;
  {
    std::lock_guard l(mu_);
    s = stream_;
  }
  if (!s) return fail(kConfigUnsupported);
  // Keeps lines whole and the deadline tied to one write; `mu_` is free meanwhile, so a slow peer
  // does not hold up `admit`.
  std::lock_guard w(write_);
  s->set_write_deadline(s->clock().now() + kControlWriteTimeout);
  Status st = s->write(as_bytes(line));
  s->set_write_deadline(std::nullopt);
  return st;
}

Status Control::apply(const Request& r, bool local) {
  // Held through the send, so snapshots leave in the order the authority made them.
  std::lock_guard op(op_);
  auto [snap, st] = authority_->apply(r, local);
  std::shared_ptr<yamux::Stream> s;
  {
    std::lock_guard l(mu_);
    view_ = snap;
    s = stream_;
    event(st ? "config-" + std::string(networkconfig::kind_text(r.kind)) : "config-rejected");
  }
  if (s)
    ignore_result(send(line_of(snap)), "the joiner sees the outcome in the next snapshot instead");
  return st;
}

void Control::serve(std::shared_ptr<yamux::Stream> stream) {
  {
    std::lock_guard l(mu_);
    if (stream_) {
      stream->reset();
      return;
    }
    stream_ = stream;
  }
  bool go_on = true;
  if (provider_) {
    // The view is read under `op_`, so an older first snapshot cannot follow a newer one from
    // `apply`.
    std::lock_guard op(op_);
    Snapshot s;
    {
      std::lock_guard l(mu_);
      s = view_;
    }
    go_on = static_cast<bool>(send(line_of(s)));
  }
  LineReader lines(*stream, kMaxControlLine);
  while (go_on) {
    auto line = lines.next();
    if (!line || line->empty()) break;
    if (provider_) {
      // Unreadable JSON ends the stream; a request the authority refuses does not.
      auto r = networkconfig::from_json<Request>(*line);
      if (!r) break;
      ignore_result(apply(*r, false), "its outcome travels in the snapshot that apply sends");
      continue;
    }
    auto snap = networkconfig::from_json<Snapshot>(*line);
    if (!snap || !snap->supported || snap->protocol != networkconfig::kProtocol ||
        snap->services.size() > 128) {
      break;
    }
    std::lock_guard l(mu_);
    view_ = std::move(*snap);
  }
  stream->reset();
  std::lock_guard l(mu_);
  stream_.reset();
  // The last configuration stays visible, marked unsupported.
  if (!provider_) view_.supported = false;
}

Admission Control::admit(size_t index) {
  std::lock_guard l(mu_);
  if (index >= view_.services.size()) return Admission{true, std::chrono::seconds(0), [] {}};
  const auto& svc = view_.services[index];
  // With a limit of 2 and a count of 2, the next stream is refused. Lowering the limit ends no
  // running stream.
  if (svc.paused || counts_[index] >= svc.max_connections) return Admission{false, {}, [] {}};
  ++counts_[index];
  // The release takes `mu_` and uses this object, which must still exist then.
  return Admission{true, std::chrono::seconds(svc.idle_seconds), [this, index] {
                     std::lock_guard l(mu_);
                     --counts_[index];
                   }};
}

bool Control::local_allowed(size_t index) const {
  std::lock_guard l(mu_);
  auto it = local_paused_.find(static_cast<int64_t>(index));
  return it == local_paused_.end() || !it->second;
}

}  // namespace cadrem::networksession
