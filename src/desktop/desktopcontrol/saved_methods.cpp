// Saved-connection methods: the remembered devices' grants as the page lists and changes them.
// The store is opened afresh for every operation; its own lock file keeps users apart. No
// endpoint, peer key or secret leaves the store through these methods.
#include "desktop/desktopcontrol/service.h"
#include "pairing/savedconnection/store.h"

namespace cadrem::desktopcontrol {

inline constexpr std::string_view kSavedStoreUnavailable = "SAVED_STORE_UNAVAILABLE";

Result<savedconnection::Store> DesktopService::saved_store() {
  if (config_.base.empty()) return fail(kSavedStoreUnavailable);
  return savedconnection::Store::open(config_.base + "/" + savedconnection::kStoreFolderName,
                                      config_.wall);
}

namespace {

struct SavedConnection {
  std::string id;
  std::string feature;
  std::string action;
  std::string name;
  int64_t created_at = 0;
  int64_t expires_at = 0;
  bool paused = false;
  bool revoked = false;
  bool expired = false;
};

struct SavedList {
  std::vector<SavedConnection> rows;
};

void write_json(json::Writer& w, const SavedList& l) {
  w.begin_array();
  for (const auto& r : l.rows) {
    w.begin_object()
        .member("id", r.id)
        .member("feature", r.feature)
        .member("action", r.action)
        .member("name", r.name)
        .member("createdAt", r.created_at)
        .member("expiresAt", r.expires_at)
        .member("paused", r.paused)
        .member("revoked", r.revoked)
        .member("expired", r.expired)
        .end_object();
  }
  w.end_array();
}

// The grants' live sessions join the rows once the pairing manager remembers devices.
Result<SavedList> SavedConnections(DesktopService& s) {
  CADREM_ASSIGN(auto store, s.saved_store());
  CADREM_ASSIGN(auto grants, store.list());
  const int64_t now = s.config().wall.unix_seconds();
  SavedList out;
  for (const auto& g : grants) {
    out.rows.push_back({g.id, g.feature, g.action, g.name, g.created_at, g.expires_at, g.paused,
                        g.revoked, g.expires_at != 0 && now >= g.expires_at});
  }
  return out;
}

Status SetSavedConnectionState(DesktopService& s, std::string id, std::string action) {
  CADREM_ASSIGN(auto store, s.saved_store());
  CADREM_TRY(store.set_state(id, action));
  // A paused or revoked grant's live sessions end here too once the pairing manager remembers
  // devices.
  // The row names the grant's feature only; a failed listing costs the row, not the change.
  if (auto grants = store.list()) {
    std::string feature;
    for (const auto& g : *grants) {
      if (g.id == id) feature = g.feature;
    }
    s.connection_log().record("", feature, "changed", "");
  }
  return ok();
}

}  // namespace

void register_saved_methods(MethodTable& t) {
  t.add(method("SavedConnections", &SavedConnections, kRequiresAccess));
  t.add(method("SetSavedConnectionState", &SetSavedConnectionState, kRequiresAccess));
}

}  // namespace cadrem::desktopcontrol
