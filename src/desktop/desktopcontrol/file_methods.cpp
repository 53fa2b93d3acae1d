// File-transfer methods: the manager's life in the service and the save-dialog consents.
#include "desktop/desktopcontrol/errors.h"
#include "desktop/desktopcontrol/files.h"
#include "desktop/desktopcontrol/service.h"
#include "peer/nativepairing/keys.h"
#include "transfer/filetransfer/snapshot.h"

namespace cadrem::desktopcontrol {

// The zero byte keeps pairs apart: without it, session "ab" with transfer "c" and session "a" with
// transfer "bc" would share the key "abc".
std::string FileConsents::key(std::string_view session, std::string_view transfer) {
  std::string k(session);
  k.push_back('\0');
  k.append(transfer);
  return k;
}

// Sweeps out expired consents first, so abandoned ones do not pile up. Choosing again for the same
// transfer replaces the earlier path and restarts its lifetime.
void FileConsents::record(std::string_view session, std::string_view transfer, std::string path) {
  const SteadyTime now = clock_.now();
  std::erase_if(map_, [&](const auto& item) { return item.second.expires < now; });
  map_[key(session, transfer)] = Destination{std::move(path), now + kFileConsentLifetime};
}

// A consent works once. It is erased before the path and the time are compared, so a wrong path
// uses it up too. The exact moment of expiry still counts as valid, matching the sweep in
// record().
bool FileConsents::take(std::string_view session, std::string_view transfer,
                        std::string_view path) {
  auto it = map_.find(key(session, transfer));
  if (it == map_.end()) return false;
  Destination d = std::move(it->second);
  map_.erase(it);
  return d.path == path && clock_.now() <= d.expires;
}

void FileConsents::drop(std::string_view session, std::string_view transfer) {
  map_.erase(key(session, transfer));
}

// The prefix ends in the zero byte, so dropping session "s1" leaves the consents of "s10" alone.
void FileConsents::drop_session(std::string_view session) {
  std::string prefix(session);
  prefix.push_back('\0');
  std::erase_if(map_, [&](const auto& item) { return item.first.starts_with(prefix); });
}

FileTransfers::FileTransfers(const ServiceConfig& config, StartupGate& gate, AppWindow& window)
    : config_(config), gate_(gate), window_(window), consents_(config.steady) {}

// Returns the running manager, or builds one after fetching the issuer's keys. A manager whose
// context has ended is dropped together with its consents. The new one is stored only if the
// gate's generation is still the one read before the fetch.
Result<std::shared_ptr<filetransfer::Manager>> FileTransfers::manager() {
  CADREM_TRY(gate_.require_startup_access());
  std::shared_ptr<filetransfer::Manager> stale;
  {
    MutexLock lock(mu_);
    if (manager_ && !manager_ctx_.done()) return manager_;
    if (manager_) {
      stale = std::exchange(manager_, nullptr);
      consents_.clear();
    }
  }
  // Closed after mu_ is released, so callers that need the lock do not wait for it.
  if (stale) stale->close();

  // The keys are fetched with no lock held; a failure keeps nothing, so the next call fetches
  // again.
  const uint64_t generation = gate_.startup_generation();
  // Taken after the generation: if access changes between the two reads, the older generation
  // makes keep_if_current turn the result down.
  const Context op = gate_.startup_operation_context();
  const ServiceConfig& c = config_;
  nativepairing::Config config(c.steady, c.wall, c.entropy);
  config.origin = c.values.service_origin;
  config.invitation_origin = c.values.invitation_origin;
  config.issuer = c.values.service_origin;
  // An empty setting leaves the ICE server list as the configuration was built; "host:3478"
  // becomes "stun:host:3478".
  if (!c.values.stun_server.empty()) {
    config.peer_base.ice_servers = std::vector<std::string>{"stun:" + c.values.stun_server};
  }
  CADREM_ASSIGN(config.issuers, nativepairing::load_keys(op, config.issuer));
  // The operation may have ended although the keys arrived.
  if (auto e = op.err()) return fail(*e);
  filetransfer::ManagerOptions options;
  // Both clocks are passed by address, so they must outlive the manager.
  options.clock = &c.steady;
  options.wall = &c.wall;
  auto made = std::make_shared<filetransfer::Manager>(op, std::move(config), std::move(options));

  std::shared_ptr<filetransfer::Manager> kept;
  // Access revoked (and perhaps granted again) while the keys were fetched.
  const bool current = !op.done() && gate_.keep_if_current(generation, [&] {
    MutexLock lock(mu_);
    // Two calls can fetch keys at the same time. The first to get here stores its manager; the
    // second closes its own and returns the stored one, so both callers share one set of sessions.
    if (manager_) {
      made->close();
    } else {
      manager_ = made;
      // Stored with the manager because the next call asks this context whether the manager is
      // still usable.
      manager_ctx_ = op;
    }
    kept = manager_;
  });
  // Nothing was stored on this path, since an ended operation skips the callback, so the new
  // manager has to be closed here.
  if (!current) {
    made->close();
    return fail(kAccessRequired);
  }
  return kept;
}

// Neither checks the gate nor builds anything; null when no manager exists.
std::shared_ptr<filetransfer::Manager> FileTransfers::manager_if_any() {
  MutexLock lock(mu_);
  return manager_;
}

// The manager and its consents go under one lock, so no consent outlives its manager. A second
// call finds null and closes nothing.
void FileTransfers::stop() {
  std::shared_ptr<filetransfer::Manager> m;
  {
    MutexLock lock(mu_);
    m = std::exchange(manager_, nullptr);
    consents_.clear();
  }
  if (m) m->close();
}

// Asks the user where to save an offered file and records that path as the consent accept() will
// require. The dialog runs without the lock, so what was checked before it is checked again
// afterwards.
Result<std::string> FileTransfers::choose_destination(const std::string& session,
                                                      const std::string& transfer) {
  CADREM_ASSIGN(auto m, manager());
  CADREM_ASSIGN(auto offers, m->offers(session));
  // Points into the local offers vector, which must therefore stay unchanged until the name has
  // been copied.
  const filetransfer::Offer* offer = nullptr;
  for (const auto& o : offers) {
    if (o.transfer_id == transfer) offer = &o;
  }
  if (offer == nullptr || offer->name.empty()) return fail(kFileConsentRequired);
  FileDialog d;
  d.title = "Cadrem — save received file";
  d.default_name = offer->name;
  CADREM_ASSIGN(std::string path, window_.show_dialog(DialogKind::kSave, d));
  if (path.empty()) return fail(kFileDestinationCancelled);
  CADREM_TRY(gate_.require_startup_access());
  MutexLock lock(mu_);
  // stop() or a new grant may have replaced the manager while the dialog was open; the session
  // belonged to the old one.
  if (manager_ != m) return fail(kFileSessionClosed);
  // Asked with mu_ held, so stop() cannot clear the consents between this check and the record. A
  // session the manager no longer reports gets no consent.
  CADREM_TRY(m->state(session));
  consents_.record(session, transfer, path);
  return path;
}

// The target must equal the path that choose_destination returned. The consent is spent before the
// manager is asked, so if its accept fails, the user has to choose again.
Status FileTransfers::accept(const std::string& session, const std::string& transfer,
                             const std::string& target) {
  CADREM_ASSIGN(auto m, manager());
  bool consented = false;
  {
    MutexLock lock(mu_);
    consented = consents_.take(session, transfer, target);
  }
  if (!consented) return fail(kFileConsentRequired);
  return m->accept(session, transfer, target);
}

void FileTransfers::drop(const std::string& session, const std::string& transfer) {
  MutexLock lock(mu_);
  consents_.drop(session, transfer);
}

// Forgets the consents even when there is no manager, and hands back the existing one rather than
// building one just to stop a session.
Result<std::shared_ptr<filetransfer::Manager>> FileTransfers::drop_session(
    const std::string& session) {
  MutexLock lock(mu_);
  consents_.drop_session(session);
  if (!manager_) return fail(kFileSessionUnknown);
  return manager_;
}

namespace {

// The replies, written by the manager's own writers.
struct SnapshotReply {
  filetransfer::SessionSnapshot s;
};
void write_json(json::Writer& w, const SnapshotReply& r) { filetransfer::write_snapshot(w, r.s); }

struct OffersReply {
  std::vector<filetransfer::Offer> offers;
};
void write_json(json::Writer& w, const OffersReply& r) {
  w.begin_array();
  for (const auto& o : r.offers) filetransfer::write_offer(w, o);
  w.end_array();
}

struct ProgressReply {
  std::vector<filetransfer::Progress> transfers;
};
void write_json(json::Writer& w, const ProgressReply& r) {
  w.begin_array();
  for (const auto& p : r.transfers) filetransfer::write_progress(w, p);
  w.end_array();
}

// begin_source yields no offer to return, so the reply is one with default fields.
struct EmptyOffer {};
void write_json(json::Writer& w, const EmptyOffer&) { filetransfer::write_offer(w, {}); }

// ---- bound methods ----

Result<SnapshotReply> FileTransferCreate(FileContext& c) {
  CADREM_ASSIGN(auto m, c.files.manager());
  CADREM_ASSIGN(auto snap, m->create());
  return SnapshotReply{std::move(snap)};
}

Result<SnapshotReply> FileTransferJoin(FileContext& c, std::string invitation) {
  CADREM_ASSIGN(auto m, c.files.manager());
  CADREM_ASSIGN(auto snap, m->join(invitation));
  return SnapshotReply{std::move(snap)};
}

Result<SnapshotReply> FileTransferState(FileContext& c, std::string session) {
  CADREM_ASSIGN(auto m, c.files.manager());
  CADREM_ASSIGN(auto snap, m->state(session));
  return SnapshotReply{std::move(snap)};
}

Result<OffersReply> FileTransferOffers(FileContext& c, std::string session) {
  CADREM_ASSIGN(auto m, c.files.manager());
  CADREM_ASSIGN(auto offers, m->offers(session));
  return OffersReply{std::move(offers)};
}

Result<ProgressReply> FileTransferTransfers(FileContext& c, std::string session) {
  CADREM_ASSIGN(auto m, c.files.manager());
  CADREM_ASSIGN(auto transfers, m->transfers(session));
  return ProgressReply{std::move(transfers)};
}

Result<EmptyOffer> FileTransferChooseSource(FileContext& c, std::string session) {
  // Fetched before the dialog, so the user is not asked for a file when access is missing or the
  // keys cannot be loaded.
  CADREM_ASSIGN(auto m, c.files.manager());
  FileDialog d;
  d.title = "Cadrem — choose file to send";
  CADREM_ASSIGN(std::string path, c.window.show_dialog(DialogKind::kOpen, d));
  if (path.empty()) return fail(kFileSourceCancelled);
  CADREM_TRY(m->begin_source(session, path));
  return EmptyOffer{};
}

Result<std::string> FileTransferChooseDestination(FileContext& c, std::string session,
                                                  std::string transfer) {
  return c.files.choose_destination(session, transfer);
}

Status FileTransferAccept(FileContext& c, std::string session, std::string transfer,
                          std::string target) {
  return c.files.accept(session, transfer, target);
}

Status FileTransferReject(FileContext& c, std::string session, std::string transfer) {
  // Dropped first, so the consent is gone even if the manager cannot be had or the call on it
  // fails. Cancel keeps the same order.
  c.files.drop(session, transfer);
  CADREM_ASSIGN(auto m, c.files.manager());
  return m->reject(session, transfer);
}

Status FileTransferCancel(FileContext& c, std::string session, std::string transfer) {
  c.files.drop(session, transfer);
  CADREM_ASSIGN(auto m, c.files.manager());
  return m->cancel(session, transfer);
}

Status FileTransferDiscard(FileContext& c, std::string session, std::string transfer) {
  // Discarding needs a transfer that already exists, so this does not fetch keys to build an empty
  // manager.
  auto m = c.files.manager_if_any();
  if (!m) return fail(kFileSessionUnknown);
  return m->discard(session, transfer);
}

Status FileTransferStop(FileContext& c, std::string session) {
  CADREM_ASSIGN(auto m, c.files.drop_session(session));
  return m->stop(session);
}

}  // namespace

// Each method carries kRequiresAccess, including discard and stop, whose own code does not ask the
// gate. Callers use the quoted names, so renaming a function must leave its string as it is.
void register_file_methods(MethodTable& t, FileContext& c) {
  t.add(method("FileTransferAccept", &FileTransferAccept, c, kRequiresAccess));
  t.add(method("FileTransferCancel", &FileTransferCancel, c, kRequiresAccess));
  t.add(
      method("FileTransferChooseDestination", &FileTransferChooseDestination, c, kRequiresAccess));
  t.add(method("FileTransferChooseSource", &FileTransferChooseSource, c, kRequiresAccess));
  t.add(method("FileTransferCreate", &FileTransferCreate, c, kRequiresAccess));
  t.add(method("FileTransferDiscard", &FileTransferDiscard, c, kRequiresAccess));
  t.add(method("FileTransferJoin", &FileTransferJoin, c, kRequiresAccess));
  t.add(method("FileTransferOffers", &FileTransferOffers, c, kRequiresAccess));
  t.add(method("FileTransferReject", &FileTransferReject, c, kRequiresAccess));
  t.add(method("FileTransferState", &FileTransferState, c, kRequiresAccess));
  t.add(method("FileTransferStop", &FileTransferStop, c, kRequiresAccess));
  t.add(method("FileTransferTransfers", &FileTransferTransfers, c, kRequiresAccess));
}

}  // namespace cadrem::desktopcontrol
