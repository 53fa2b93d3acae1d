#include "platform/session/lock.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/session/bus.h"

namespace cadrem::platform {
namespace {

// A source that takes longer than this is not answering.
constexpr uint64_t kCallTimeoutUsec = 1'000'000;

constexpr const char* kLogin = "org.freedesktop.login1";

// Screen saver services that lock: the freedesktop name (KDE, Xfce and others) and GNOME's.
struct Saver {
  const char* name;
  const char* path;
  const char* interface;
};
constexpr Saver kSavers[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
};

using Bus = BusHandle;
using Message = BusMessage;

struct Reply {
  int r = 0;
  Message message;    // the reply, when r >= 0
  std::string error;  // the D-Bus error's name, when r < 0
  std::string text() const {
    return (error.empty() ? std::string("call") : error) + ": " + std::strerror(-r);
  }
};

// Nobody owns the name, so nothing is there to ask.
bool no_owner(const Reply& r) {
  return r.error == SD_BUS_ERROR_SERVICE_UNKNOWN || r.error == SD_BUS_ERROR_NAME_HAS_NO_OWNER;
}

// The owner does not offer the call.
bool not_offered(const Reply& r) {
  return r.error == SD_BUS_ERROR_UNKNOWN_METHOD || r.error == SD_BUS_ERROR_UNKNOWN_OBJECT ||
         r.error == SD_BUS_ERROR_UNKNOWN_INTERFACE || r.error == SD_BUS_ERROR_NOT_SUPPORTED;
}

template <typename... A>
Reply call(sd_bus* bus, const char* dest, const char* path, const char* interface,
           const char* member, const char* types, A... args) {
  Reply out;
  sd_bus_message* raw = nullptr;
  out.r = sd_bus_message_new_method_call(bus, &raw, dest, path, interface, member);
  if (out.r < 0) return out;
  Message m(raw);
  // A service that is not running has no lock to report: it is not started for the question.
  out.r = sd_bus_message_set_auto_start(m.get(), 0);
  if (out.r >= 0 && *types) out.r = sd_bus_message_append(m.get(), types, args...);
  if (out.r < 0) return out;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  out.r = sd_bus_call(bus, m.get(), kCallTimeoutUsec, &e, &reply);
  out.message.reset(reply);
  if (out.r < 0 && e.name) out.error = e.name;
  sd_bus_error_free(&e);
  return out;
}

Error unreadable(std::string_view source, const std::string& detail) {
  return Error(kSessionLockUnreadable, std::string(source) + ": " + detail);
}

class BusSessionLock final : public SessionLock {
 public:
  Result<bool> locked() override {
    std::lock_guard lock(mu_);
    auto hint = logind_locked();
    if (!hint || *hint) return hint;
    return saver_active();
  }

 private:
  // One call on a kept connection, on a new one once when that connection broke; none when the
  // bus cannot be reached at all.
  template <typename... A>
  std::optional<Reply> ask(Bus& bus, bool system, A... a) {
    for (int attempt = 0;; ++attempt) {
      if (!bus) {
        sd_bus* raw = nullptr;
        if ((system ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw)) < 0) return std::nullopt;
        bus.reset(raw);
      }
      Reply r = call(bus.get(), a...);
      if (r.r >= 0 || sd_bus_is_open(bus.get()) > 0) return r;
      bus.reset();
      if (attempt == 1) return r;
    }
  }

  Result<bool> logind_locked() {
    for (int pass = 0; pass < 2; ++pass) {
      if (session_.empty()) {
        auto r =
            ask(system_, true, kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                "GetSessionByPID", "u", uint32_t(::getpid()));
        if (!r) return false;  // no system bus
        if (r->r < 0) {
          if (no_owner(*r) || r->error == "org.freedesktop.login1.NoSessionForPID") return false;
          return std::unexpected(unreadable("logind", r->text()));
        }
        const char* path = nullptr;
        if (sd_bus_message_read(r->message.get(), "o", &path) < 0 || !path) {
          return std::unexpected(unreadable("logind", "no session path"));
        }
        session_ = path;
      }
      auto r = ask(system_, true, kLogin, session_.c_str(), "org.freedesktop.DBus.Properties",
                   "Get", "ss", "org.freedesktop.login1.Session", "LockedHint");
      if (!r) {
        session_.clear();
        return false;
      }
      if (r->r >= 0) {
        int hint = 0;
        if (sd_bus_message_read(r->message.get(), "v", "b", &hint) < 0) {
          return std::unexpected(unreadable("logind", "LockedHint is no flag"));
        }
        return hint != 0;
      }
      session_.clear();
      if (no_owner(*r)) return false;
      // The session object went (logind restarted, or the session ended): look it up again.
      if (r->error != SD_BUS_ERROR_UNKNOWN_OBJECT &&
          r->error != "org.freedesktop.login1.NoSuchSession") {
        return std::unexpected(unreadable("logind", r->text()));
      }
    }
    return std::unexpected(unreadable("logind", "the session keeps going away"));
  }

  Result<bool> saver_active() {
    for (const Saver& s : kSavers) {
      auto r = ask(session_bus_, false, s.name, s.path, s.interface, "GetActive", "");
      if (!r) return false;  // no session bus
      if (r->r < 0) {
        if (no_owner(*r) || not_offered(*r)) continue;
        return std::unexpected(unreadable(s.name, r->text()));
      }
      int active = 0;
      if (sd_bus_message_read(r->message.get(), "b", &active) < 0) {
        return std::unexpected(unreadable(s.name, "GetActive gave no flag"));
      }
      return active != 0;  // the first service that answers decides
    }
    return false;
  }

  std::mutex mu_;  // sd-bus connections are used by one thread at a time
  Bus system_;
  Bus session_bus_;
  std::string session_;  // logind's object of this process's session, once known
};

}  // namespace

std::shared_ptr<SessionLock> bus_session_lock() { return std::make_shared<BusSessionLock>(); }

}  // namespace cadrem::platform
