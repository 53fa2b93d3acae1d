/*
 * Keeps the connections in a map by identifier, admits new ones within limits and stops them on
 * request. start() admits, builds and registers a record under mu_, then starts its run with the
 * lock released and takes the record out again if that fails. Later calls copy the record's shared
 * pointer out through connection() and work on it with mu_ free. Stopping a record does not remove
 * it: that is left to the scan of a later admission or to the destructor, which calls close()
 * first.
 */
#include "orchestration/desktopconnection/manager.h"

#include <utility>

#include "core/encoding.h"
#include "core/ignore.h"
#include "orchestration/desktopconnection/connection.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/feature_run.h"
#include "orchestration/desktopconnection/screen.h"
#include "screen/remoteinput/errors.h"

namespace cadrem::desktopconnection {
namespace {

constexpr size_t kMaxInputBytes = 65'536;

}  // namespace
std::shared_ptr<Manager> Manager::new_with_custody(Context parent,
                                                   std::shared_ptr<remoteinput::Custody> custody,
                                                   Environment env) {
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Manager>(new Manager(std::move(parent), std::move(custody), env));
}

// The clocks and the entropy source are held by reference and must outlive the manager.
Manager::Manager(Context parent, std::shared_ptr<remoteinput::Custody> custody, Environment env)
    : parent_(std::move(parent)),
      clock_(env.clock),
      entropy_(env.entropy),
      consoles_(std::move(env.consoles)),
      wall_(env.wall),
      consent_window_(env.consent_window),
      input_driver_(std::move(env.input_driver)),
      custody_(std::move(custody)),
      page_origin_(std::move(env.page_origin)) {}

Manager::~Manager() {
  // Cancels every record first, so the joins that follow wait for tasks already told to end.
  close();
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> left;
  {
    MutexLock lock(mu_);
    left.swap(connections_);
  }
  // Each record joins its tasks as it goes, with no lock of the manager held.
}

std::shared_ptr<remoteinput::Custody> Manager::custody_registry() {
  MutexLock lock(mu_);
  if (!custody_) custody_ = remoteinput::Custody::create();
  return custody_;
}

Result<std::string> Manager::draw_id() {
  // 16 random bytes give the 32 hex digits of an identifier.
  Bytes id(16);
  CADREM_TRY(entropy_.read(id));
  return hex_encode(id);
}

Result<Snapshot> Manager::start(std::string_view feature, std::string_view action,
                                std::string_view endpoint) {
  CADREM_ASSIGN(StartRequest request, parse_start_request(feature, action, endpoint));
  return start(std::move(request));
}

Result<Snapshot> Manager::start(StartRequest request) {
  const RunMaker& row = run_maker(request.run());
  const RunDeps deps = run_deps();
  std::shared_ptr<Connection> record;
  Snapshot out;
  std::vector<std::shared_ptr<Connection>> finished;  // destroyed after the lock is released
  {
    MutexLock lock(mu_);
    // Admission and the emplace below share one hold of the lock, so no other start can take the
    // slot in between.
    CADREM_TRY(admit_locked(
        row.limit,
        [&row, mine = request.feature](Feature other) { return row.excludes(mine, other); },
        finished));
    // A run kind with a lifetime gets a deadline on clock_; the others end only by cancel or with
    // the parent.
    auto [ctx, cancel] = row.lifetime ? Context::with_timeout(parent_, *row.lifetime, clock_)
                                      : Context::with_cancel(parent_);
    // The context already exists, so both failure paths below cancel it before returning.
    auto id = draw_id();
    if (!id) {
      cancel();
      return fail(id.error());
    }
    Snapshot initial;
    initial.id = *id;
    initial.feature = request.feature;
    initial.action = request.action;
    row.view(request, initial);
    auto made = row.make(request, initial, ctx, cancel, deps);
    if (!made) {
      cancel();
      return fail(made.error());
    }
    record = std::move(*made);
    connections_.emplace(*id, record);
    // Taken before the run starts: the caller gets the initial snapshot, not what the run has made
    // of it since.
    out = std::move(initial);
  }
  // Runs without mu_, as the run may need the manager, for example custody_registry(), which takes
  // that lock.
  if (Status started = record->run().start(request, deps); !started) {
    remove(record);
    return fail(started.error());
  }
  return out;
}

RunDeps Manager::run_deps() {
  // The custody callback captures `this` and locks mu_, so it may be called only while the manager
  // lives and the caller does not hold that lock.
  return RunDeps{
      *this,         clock_,   wall_, consent_window_, [this] { return custody_registry(); },
      input_driver_, consoles_};
}

Result<RunEnd> Manager::run(const Context& ctx, std::string_view id,
                            std::shared_ptr<MessageChannel> channel, RunHooks hooks) {
  // Holding the shared pointer keeps the connection alive until its run returns, even if it leaves
  // the map meanwhile.
  CADREM_ASSIGN(auto record, connection(id));
  return record->run().run(ctx, std::move(channel), hooks, run_deps());
}

Status Manager::input(std::string_view id, std::string_view kind_text, std::string_view value) {
  CADREM_ASSIGN(auto record, connection(id));
  const std::optional<InputKind> kind = parse_input_kind(kind_text);
  if (!kind || !terminal_input(*kind)) {
    if (value.size() > kMaxInputBytes || value.find_first_of("\r\n") != std::string_view::npos)
      return fail(kErrInputInvalid);
    if (!kind) return fail(kErrInputState);
  }
  return record->run().input(*kind, value, run_deps());
}

Status Manager::admit_locked(size_t limit, const std::function<bool(Feature)>& same,
                             std::vector<std::shared_ptr<Connection>>& gone) {
  // One deadline for all rounds, so several waits together still stay within kStopWait.
  const SteadyTime until = clock_.now() + kStopWait;
  for (;;) {
    if (closed_) return fail(kErrManagerClosed);
    CADREM_TRY(parent_.check());
    // `done`, `feature` and the closing marks are read without the records' locks.
    std::vector<std::shared_ptr<Connection>> closing;
    bool same_live = false;
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->second->finished()) {
        // Moved out instead of destroyed here, because a record joins its tasks as it goes and
        // that must not happen under mu_.
        gone.push_back(std::move(it->second));
        it = connections_.erase(it);
        continue;
      }
      // A record whose task is done no longer blocks its feature, but it counts towards the limit
      // until finished() holds.
      if (!it->second->done().is_set() && same(it->second->feature())) same_live = true;
      if (it->second->closing()) closing.push_back(it->second);
      ++it;
    }
    if (same_live) return fail(kErrAlreadyRunning);
    if (connections_.size() < limit) return ok();
    // With a limit of 3 and three records, one of them closing, the call waits; if the next scan
    // takes that one out, 2 < 3 admits the newcomer. With none closing it fails at once.
    if (closing.empty() || clock_.now() >= until) return fail(kErrLimit);
    // One of them is enough to wait for: the scan then looks at all of them again.
    const std::shared_ptr<Connection> first = closing.front();
    // The lock is taken again at the end of this round, so the next one checks closed_ and the
    // parent afresh and scans with no old iterator.
    MutexUnlock unlocked(mu_);
    ignore_result(clock_.wait_until({&first->released()}, until),
                  "either way: the registry is read again");
  }
}

void Manager::remove(const std::shared_ptr<Connection>& record) {
  MutexLock lock(mu_);
  auto it = connections_.find(record->id());
  // The pointer is compared too, so only this very record is erased, not another one under the
  // same identifier.
  if (it != connections_.end() && it->second == record) connections_.erase(it);
}

std::shared_ptr<void> Manager::hold(std::string_view id) {
  auto record = connection(id);
  if (!record || !(*record)->hold()) return nullptr;
  // Fetched before the move below, which empties `*record`. The deleter owns the record and calls
  // release() once, when the last copy of the handle goes.
  Connection* raw = record->get();
  return std::shared_ptr<void>(raw, [r = std::move(*record)](void*) { r->release(); });
}

Result<std::shared_ptr<Connection>> Manager::connection(std::string_view id) {
  MutexLock lock(mu_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return fail(kErrUnknown);
  // Copies the shared pointer, so the record stays valid after the lock is released.
  return it->second;
}

Result<Snapshot> Manager::state(std::string_view id) {
  CADREM_ASSIGN(auto record, connection(id));
  return record->snapshot(clock_.now());
}

Status Manager::stop(std::string_view id) {
  CADREM_ASSIGN(auto record, connection(id));
  // Close the view and cancel the connection.
  std::shared_ptr<Event> payload_run = record->close_view();
  record->cancel();
  std::optional<Error> result;
  // Wait for the payload run, then the record, with no lock held.
  if (payload_run && !clock_.wait_for({payload_run.get()}, kStopWait)) {
    result = Error(kErrRemoteStopTimeout);
  } else if (!clock_.wait_for({&record->done()}, kStopWait)) {
    result = Error(kErrStopTimeout);
  }
  // The slot's state is read under the custody's lock, after the record's is released.
  if (auto slot = record->custody_slot()) {
    const std::string status = slot->snapshot().status;
    std::string_view code;
    if (status == remoteinput::kStatusPending) code = remoteinput::kErrCustodyPending;
    if (status == remoteinput::kStatusUnresolved) code = remoteinput::kErrReleaseFailed;
    // Looked at even after a time-out; when both went wrong, the two errors are joined.
    if (!code.empty()) result = result ? Error::join({*result, Error(code)}) : Error(code);
  }
  if (result) return fail(*result);
  return ok();
}

Status Manager::approve_saved_connection(std::string_view id) {
  CADREM_ASSIGN(auto record, connection(id));
  return record->run().approve_saved();
}

void Manager::close() {
  std::vector<std::shared_ptr<Connection>> records;
  std::unique_ptr<VideoServer> video;
  {
    MutexLock lock(mu_);
    // Set in the same hold of the lock that copies the records, so no start can register one that
    // this loop misses; an admission still waiting sees the flag on its next round.
    closed_ = true;
    for (auto& [id, r] : connections_) records.push_back(r);
    video = std::move(video_);
  }
  for (auto& r : records) {
    ignore_result(r->close_view(), "nothing waits for the payload run here");
    r->cancel();
  }
  // Without the lock: the server's tasks look connections up until they are joined.
  if (video) video->close();
}

Result<Manager::VideoSocketInfo> Manager::video_socket(std::string_view id) {
  CADREM_ASSIGN(auto record, connection(id));
  std::string address;
  {
    MutexLock lock(mu_);
    if (closed_) return fail(kErrManagerClosed);
    // Checked and started under the lock, so concurrent first callers share one server.
    if (!video_) {
      auto lookup = [this](std::string_view wanted) -> std::shared_ptr<VideoFeed> {
        // connection() locks mu_, so a lookup made while this call still holds it has to wait.
        auto c = connection(wanted);
        return c ? ScreenRun::video_feed(std::move(*c)) : nullptr;
      };
      CADREM_ASSIGN(video_, VideoServer::start({clock_, page_origin_, std::move(lookup)}));
    }
    address = video_->address();
  }
  // Only a connection with a screen run has video; another kind is refused, though the server may
  // have been started by then.
  auto* screen = record->run_as<ScreenRun>();
  if (!screen) return fail(kErrVideoNotActive);
  CADREM_ASSIGN(std::string token, screen->video_token(entropy_));
  return VideoSocketInfo{"ws://" + address + "/video/" + record->id(), std::move(token)};
}

}  // namespace cadrem::desktopconnection
