// The window source of a GNOME Wayland desktop: the window a person chooses in the ScreenCast
// portal's dialog. Its restore token stays owner-only in the data folder, so the window the
// user chose once comes back in later captures, in this run and the next, without a dialog.
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "core/ignore.h"
#include "core/secret_bytes.h"
#include "platform/files/app_data.h"
#include "platform/files/directory.h"
#include "platform/wayland/desktop_session.h"
#include "screen/desktopcapture/internal.h"

namespace cadrem::desktopcapture {
namespace {

constexpr char kTokenFile[] = "screencast-window.token";
constexpr size_t kMaxToken = 1024;
// As the monitor streams' first frame.
constexpr auto kFirstFrameWait = std::chrono::milliseconds(5000);

std::mutex portal_mu;  // one dialog at a time; a second caller takes the first one's window
std::mutex facts_mu;   // the two below, which readers look at while a dialog is up
std::weak_ptr<platform::PortalWindowCast> portal_current;
std::pair<int64_t, int64_t> last_size{0, 0};  // of the latest session, for the list
platform::PortalSource portal_kind = platform::PortalSource::kWindow;
std::chrono::milliseconds answer_wait = platform::kPortalAnswerWait;

// The token, or empty when there is none or it cannot be trusted (another owner, a wide mode).
std::string load_token() {
  auto base = platform::app_data_dir();
  if (!base) return {};
  auto dir = platform::Directory::open(*base);
  if (!dir) return {};
  auto data = dir->read_private_file(kTokenFile, kMaxToken);
  if (!data) return {};
  return std::string(data->chars());
}

void drop_token() {
  auto base = platform::app_data_dir();
  if (!base) return;
  auto dir = platform::Directory::open(*base);
  if (dir) ignore_result(::unlinkat(dir->fd(), kTokenFile, 0), "a token that is not there is gone");
}

Status store_token(const std::string& token) {
  CADREM_ASSIGN(auto base, platform::app_data_dir());
  CADREM_TRY(platform::create_private_dirs(base));
  CADREM_ASSIGN(auto dir, platform::Directory::open(base));
  return dir.replace_file(kTokenFile, as_bytes(token), ".screencast-window-", ".tmp");
}

std::shared_ptr<platform::PortalWindowCast> open_session() {
  std::lock_guard lock(facts_mu);
  auto s = portal_current.lock();
  if (s && s->closed()) s.reset();
  return s;
}

void remember_size(std::pair<int64_t, int64_t> size) {
  if (size.first <= 0 || size.second <= 0) return;
  std::lock_guard lock(facts_mu);
  last_size = size;
}

Error portal_error(const Error& e) {
  // The user stopped sharing, or closed the window: the source is gone.
  if (e.is(platform::kMutterSessionClosed)) return Error(kWindowGone);
  return Error::wrap(kCaptureUnavailable, e);
}

}  // namespace

std::string portal_window_source() {
  return window_source_id(internal::kPortalWindowHandle, uint32_t(::getpid()));
}

namespace internal {

bool is_portal_window(std::string_view source) {
  const auto [window, pid] = window_handle(source);
  return window == kPortalWindowHandle && pid == uint32_t(::getpid());
}

void set_portal_source(platform::PortalSource kind, std::chrono::milliseconds wait) {
  std::lock_guard lock(portal_mu);
  portal_kind = kind;
  answer_wait = wait;
}

Result<std::shared_ptr<platform::PortalWindowCast>> portal_window() {
  std::lock_guard lock(portal_mu);
  if (auto s = open_session()) return s;
  std::string token = load_token();
  auto s = platform::PortalWindowCast::open(token, answer_wait, portal_kind);
  if (!s && !token.empty()) {
    // A grant the portal refused is of no further use; the dialog asks again, unless the person
    // at the machine has just answered it or did not answer at all.
    drop_token();
    if (!s.error().is(platform::kPortalCancelled) && !s.error().is(platform::kPortalNoAnswer)) {
      s = platform::PortalWindowCast::open("", answer_wait, portal_kind);
    }
  }
  secure_wipe(token.data(), token.size());
  if (!s) return std::unexpected(portal_error(s.error()));
  if ((*s)->restore_token().empty()) {
    drop_token();  // the user chose not to be remembered
  } else if (auto stored = store_token((*s)->restore_token()); !stored) {
    // Sharing goes on; the next capture asks again.
    drop_token();
  }
  remember_size((*s)->size());
  std::lock_guard facts(facts_mu);
  portal_current = *s;
  return *s;
}

Result<Bounds> portal_window_bounds() {
  // A session that is open tells the window's size now; otherwise the last session's, so that
  // looking at the size asks nobody anything once the window was chosen.
  if (auto s = open_session()) {
    remember_size(s->size());
  } else {
    std::pair<int64_t, int64_t> known;
    {
      std::lock_guard lock(facts_mu);
      known = last_size;
    }
    if (known.first <= 0) CADREM_TRY(portal_window());
  }
  std::lock_guard lock(facts_mu);
  return Bounds{0, 0, last_size.first, last_size.second};
}

Result<Frame> portal_capture(platform::PortalWindowCast& cast, int64_t w_max, int64_t h_max,
                             bool reader) {
  auto f = cast.frame(kFirstFrameWait);
  if (!f) return std::unexpected(portal_error(f.error()));
  struct Wipe {
    Bytes& b;
    ~Wipe() { secure_wipe(b); }
  } wipe{f->data};
  if (f->width < kMinWindowSide || f->height < kMinWindowSide ||
      f->width * f->height > kMaxWindowArea) {
    return fail(kCaptureUnavailable, "window size");
  }
  remember_size({f->width, f->height});
  CADREM_ASSIGN(auto size, output_size(f->width, f->height, w_max, h_max));
  const auto [ow, oh] = size;
  if (reader && ow * oh > kMaxReaderPixels) return fail(kCaptureUnavailable, "output too large");
  Bytes out(size_t(ow * oh * 4), 0);
  platform::scale_into(*f, platform::Rect{0, 0, f->width, f->height}, out.data(), ow,
                       platform::Rect{0, 0, ow, oh});
  return Frame{std::move(out), ow, oh};
}

Status portal_windows_offered() {
  CADREM_TRY(platform::mutter_available());
  return platform::portal_windows_available();
}

Source portal_window_entry() {
  Source s;
  s.app = "xdg-desktop-portal";
  s.id = portal_window_source();
  s.title = "Window chosen in the system dialog";
  std::lock_guard lock(facts_mu);
  s.bounds = Bounds{0, 0, last_size.first, last_size.second};
  return s;
}

}  // namespace internal
}  // namespace cadrem::desktopcapture
