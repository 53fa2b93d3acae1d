// The session history and the connection log of the service: the store opened once per run,
// direct records of live snapshots, the delivery of ended ones, and the two page methods.
//
// Locks: history_mu_ guards only the store reference and its opening, history_observer_mu_
// only the delivery reference; mu_ is released before either is taken, and the log's lock is
// taken by the log alone.
#include <chrono>

#include "core/ignore.h"
#include "desktop/desktopcontrol/error_codes.h"
#include "desktop/desktopcontrol/history_delivery.h"
#include "desktop/desktopcontrol/service.h"
#include "orchestration/desktoppairing/manager.h"
#include "orchestration/sessionhistory/errors.h"

namespace cadrem::desktopcontrol {

inline constexpr auto kHistoryFlushInterval = std::chrono::seconds(5);

Result<sessionhistory::Store> DesktopService::history_store() {
  if (config_.base.empty()) return fail(kHistoryUnavailable);
  MutexLock lock(history_mu_);
  if (history_store_) return *history_store_;
  CADREM_ASSIGN(auto store, sessionhistory::Store::open(
                                config_.base + "/" + sessionhistory::kFolderName, config_.wall));
  CADREM_TRY(store.recover_interrupted(config_.wall.now()));
  history_store_ = store;
  return store;
}

Status DesktopService::record_session_value(const desktoppairing::Snapshot& s, bool forced_closed) {
  if (s.connection.id.empty()) return fail(sessionhistory::kErrSession, "no session id");
  CADREM_ASSIGN(auto store, history_store());
  const WallTime now = config_.wall.now();
  auto [record, terminal] = history_session(s, now, forced_closed);
  CADREM_TRY(store.record(record));
  if (terminal || forced_closed) return store.flush();
  return store.flush_if_due(now, kHistoryFlushInterval);
}

Status DesktopService::record_shutdown_snapshot(const desktoppairing::Snapshot& s) {
  // Whatever was still open or closed by then was ended by us; a pairing that failed on its
  // own keeps its failure and its code.
  CADREM_TRY(record_session_value(s, !pairing_snapshot_failed(s)));
  const std::string code = history_input_code(s);
  if (code.empty()) return ok();
  // A release problem counts as stored only once its log row is there too.
  std::string_view feature = desktopconnection::feature_text(s.connection.feature);
  log_.record(s.connection.id, feature, "failed", code);
  if (!log_.confirmed(s.connection.id, "failed", code)) return fail(kHistoryLogUnconfirmed);
  return ok();
}

std::shared_ptr<HistoryDelivery> DesktopService::history_observer_if_any() {
  MutexLock lock(history_observer_mu_);
  return history_observer_;
}

std::shared_ptr<HistoryDelivery> DesktopService::history_observer_for(
    const std::shared_ptr<desktoppairing::Manager>& pairing) {
  if (!pairing) return nullptr;
  {
    MutexLock lock(mu_);
    if (!ctx_) return nullptr;  // before on_startup
  }
  std::shared_ptr<HistoryDelivery> delivery;
  {
    MutexLock lock(history_observer_mu_);
    if (!history_observer_ && !history_closing_) {
      // Not under the application's context: that ends before on_shutdown closes the pairings,
      // whose last snapshots the delivery must still write. The service's end stops it.
      auto [ctx, cancel] = Context::with_cancel(Context::background());
      history_observer_ = std::make_shared<HistoryDelivery>(
          ctx, [this](const desktoppairing::Snapshot& s) { return record_shutdown_snapshot(s); });
      history_cancel_ = cancel;
      tasks_.spawn([d = history_observer_, ctx] { d->run(ctx); });
    }
    delivery = history_observer_;
  }
  if (!delivery) return nullptr;
  // The manager keeps the first observer; a later manager gets the same delivery.
  pairing->register_terminal_observer(
      [delivery](const desktoppairing::Snapshot& s) { delivery->enqueue(s); });
  return delivery;
}

namespace {

// Whether the delivery, not a direct record, writes this snapshot.
bool delivered(const std::shared_ptr<HistoryDelivery>& d, const desktoppairing::Snapshot& s) {
  return d && pairing_snapshot_terminal(s) && d->owns_terminal(s.connection.id);
}

}  // namespace

// How long the program's end waits for each pairing's own end, so that its history record is
// the ended one.
constexpr std::chrono::milliseconds kCloseRecordWait{2000};

void DesktopService::close_pairing_with_history(
    const std::shared_ptr<desktoppairing::Manager>& pairing) {
  auto delivery = history_observer_for(pairing);
  for (const auto& s : pairing->snapshots()) {
    if (!delivered(delivery, s))
      ignore_result(record_session_value(s, false), "best effort at close");
  }
  pairing->close();
  for (const auto& s : pairing->snapshots()) {
    // A worker still ending would publish its end after the delivery stopped taking records.
    ignore_result(pairing->wait_ended(s.connection.id, kCloseRecordWait),
                  "past the bound the provisional record stands");
    if (delivery) {
      delivery->enqueue_provisional(s);
      if (auto last = pairing->terminal_snapshot(s.connection.id)) delivery->enqueue(*last);
    } else {
      ignore_result(record_shutdown_snapshot(s), "nothing is left to tell at close");
    }
  }
}

namespace {

struct LogList {
  std::vector<ConnectionLog> rows;
};
void write_json(json::Writer& w, const LogList& l) { write_json(w, l.rows); }

struct HistoryList {
  std::vector<sessionhistory::Session> sessions;
};
// The stored records as the file keeps them.
void write_json(json::Writer& w, const HistoryList& l) {
  w.begin_array();
  for (const auto& s : l.sessions) sessionhistory::write_json(w, s);
  w.end_array();
}

Result<LogList> ConnectionLogs(HistoryContext& c) {
  CADREM_ASSIGN(auto rows, c.log.list());
  return LogList{std::move(rows)};
}

Result<HistoryList> ConnectionHistory(HistoryContext& c) {
  CADREM_ASSIGN(auto store, c.records.history_store());
  auto pairing = c.engines.pairing_manager_if_any();
  auto delivery = c.records.history_observer_if_any();
  if (pairing && !delivery) delivery = c.records.history_observer_for(pairing);
  if (pairing) {
    for (const auto& snap : pairing->snapshots()) {
      if (!delivered(delivery, snap))
        ignore_result(c.records.record_session_value(snap, false), "best effort");
    }
  }
  CADREM_TRY(store.flush());
  CADREM_ASSIGN(auto sessions, store.list());
  // What was flushed stays stored; the page learns that something else is not.
  if (delivery && delivery->unconfirmed()) return fail(kHistoryUnconfirmed);
  return HistoryList{std::move(sessions)};
}

}  // namespace

void register_history_methods(MethodTable& t, HistoryContext& c) {
  t.add(method("ConnectionHistory", &ConnectionHistory, c, kRequiresAccess));
  t.add(method("ConnectionLogs", &ConnectionLogs, c, kRequiresAccess));
}

}  // namespace cadrem::desktopcontrol
