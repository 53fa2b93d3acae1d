// The desktop window: a GTK 3 window holding one WebKitGTK web view that shows the embedded page
// on cadrem-app://app/ and calls the service through a bound object.
//
// Threads: GTK, the web view, window commands, dialogs and every reply to the page run on the
// thread that calls run_window. Service methods run on a bounded pool of call workers
// (kCallWorkers at once, kPendingCalls queued; beyond that a call is refused with kCallsBusy);
// each worker's answer is handed back to the GTK thread. The "/video/" route runs on the same
// workers. run_window returns after the window closed, the service's shut-down callback ran and
// every worker has ended.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/desktopcontrol/transport.h"
#include "desktop/shell/ui.h"

namespace cadrem::shell {

// The page's origin in the window, as the web view sends it.
inline constexpr std::string_view kPageOrigin = "cadrem-app://app";
inline constexpr std::string_view kPageScheme = "cadrem-app";
inline constexpr std::string_view kPageUrl = "cadrem-app://app/";
inline constexpr std::string_view kWebViewFolder = "webview";

inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 860;
inline constexpr int kMinWidth = 1100;
inline constexpr int kMinHeight = 780;

inline constexpr size_t kCallWorkers = 8;
inline constexpr size_t kPendingCalls = 512;
// The most clipboard text the page is handed at once.
inline constexpr size_t kMaxClipboardText = 1024 * 1024;

inline constexpr std::string_view kCallsBusy = "DESKTOP_CALLS_BUSY";
inline constexpr std::string_view kEdgeInvalid = "WINDOW_EDGE_INVALID";
inline constexpr std::string_view kClipboardTooLarge = "CLIPBOARD_TOO_LARGE";
inline constexpr std::string_view kDisplayUnavailable = "DESKTOP_DISPLAY_UNAVAILABLE";
inline constexpr std::string_view kWebViewUnavailable = "WEBVIEW_UNAVAILABLE";

// The linked WebKitGTK's version, "2.50.6": the detector of the start-up prerequisites. Nothing
// is downloaded or run.
Result<std::string> detect_webview();

// Opens the display (once per process, on the thread that will run the window); false without
// one. The window needs it; browser mode is what runs without.
bool open_display(Ui& ui);

// What the page found when it decoded one key frame of each codec at start.
struct DecoderProbe {
  bool h264 = false;
  bool vp8 = false;
  bool ok() const { return h264 && vp8; }
};
// The last report of this run; none before the page reported.
std::optional<DecoderProbe> decoder_probe();

struct WindowOptions {
  std::string base;                 // the web view's data goes to <base>/webview (0700)
  desktopcontrol::VideoHook video;  // the "/video/" route; none: 404
  Ui* ui = nullptr;                 // dialogs and message boxes move onto the window
  // Opens a link the page may not show itself (anything outside cadrem-app://app/).
  std::function<Status(std::string_view)> open_browser;
  // Called on the GTK thread once, when the page first finished loading, with the WebKitWebView
  // (tests drive the page through it).
  std::function<void(void* web_view)> on_loaded;
  // SIGINT and SIGTERM close the window (the program's own run; other threads keep them blocked).
  bool stop_on_signals = false;
};

// Shows the window until it closes or ctx ends: calls the service's start-up callback with the
// application context (which ends when the window closes) and its shut-down callback after.
Status run_window(const Context& ctx, desktopcontrol::DesktopService& service,
                  const WindowOptions& options);

}  // namespace cadrem::shell
