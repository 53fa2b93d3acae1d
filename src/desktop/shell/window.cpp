// The window, its web view, the page's scheme and the bound object. Everything here runs on the
// GTK thread except the jobs handed to the call pool; their answers come back through the
// default main context and find their reply by number, so no GObject is touched elsewhere.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/ignore.h"
#include "core/json.h"
#include "core/thread_annotations.h"
#include "desktop/desktopcontrol/errors.h"
#include "desktop/shell/icons.h"
#include "desktop/shell/pool.h"
#include "desktop/shell/shell.h"
#include "platform/files/directory.h"
#include "webassets/webassets.h"

namespace cadrem::shell {

namespace dc = desktopcontrol;

namespace {

// Guards probe_state, which report_decoders writes on the GTK thread and decoder_probe() copies
// out for its caller.
Mutex probe_mu;
// Empty until the page has sent a valid WindowReportDecoders. It belongs to the process, so the
// last report outlives the window.
std::optional<DecoderProbe> probe_state GUARDED_BY(probe_mu);

// Defines the bound object before any page script runs. Each call posts {method, args} and
// returns the handler's promise: the JSON reply, or a rejection with the error's text.
constexpr const char* kBindingScript = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.cadrem;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var binding = Object.freeze({
    call: function (method, args) {
      return post({ method: String(method), args: args === undefined ? "[]" : String(args) });
    },
  });
  Object.defineProperty(window, "cadrem", { value: binding, writable: false, configurable: false });
})();)JS";

// Copies a string property out of a page object. A missing property or one of another type gives
// an empty string, which on_call takes as no method. The text is read as a C string, so it ends at
// the first NUL.
std::string js_string(JSCValue* object, const char* name) {
  std::string out;
  JSCValue* v = jsc_value_object_get_property(object, name);
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// Malformed JSON and valid JSON that is not an array give the same error, so callers only have to
// check the items.
Result<json::Value> arguments(const std::string& args) {
  auto v = json::parse(args);
  if (!v || v->type != json::Type::kArray) return fail(dc::kArgumentsDecode);
  return v;
}

// Maps the page's compass names to GDK edges, e.g. "se" to the bottom right corner. An unknown
// name gives nullopt. The keys are views of string literals, so the static map never dangles.
std::optional<GdkWindowEdge> edge_of(std::string_view e) {
  static const std::map<std::string_view, GdkWindowEdge> edges = {
      {"n", GDK_WINDOW_EDGE_NORTH},       {"s", GDK_WINDOW_EDGE_SOUTH},
      {"e", GDK_WINDOW_EDGE_EAST},        {"w", GDK_WINDOW_EDGE_WEST},
      {"ne", GDK_WINDOW_EDGE_NORTH_EAST}, {"nw", GDK_WINDOW_EDGE_NORTH_WEST},
      {"se", GDK_WINDOW_EDGE_SOUTH_EAST}, {"sw", GDK_WINDOW_EDGE_SOUTH_WEST}};
  auto it = edges.find(e);
  if (it == edges.end()) return std::nullopt;
  return it->second;
}

// State of the one window run_window shows. It lives on that function's stack and GTK callbacks
// and pool jobs hold its raw address, so it must not move, and the jobs have to end before it
// does.
struct Window {
  dc::DesktopService& service;
  const WindowOptions& options;
  // Shared by service calls, video requests and opened links. When submit returns false the job
  // was not taken, and the caller has to give the page its answer itself.
  CallPool pool{kCallWorkers, kPendingCalls};
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool closed = false;  // the window is gone: answers are dropped
  // Set from window-state-event, not by the commands, so it also follows changes made by the
  // window manager.
  bool fullscreen = false;
  // Set at the first finished load, so that on_loaded runs once and not again on a reload.
  bool loaded = false;
  // The theme last applied; a State reply that repeats it changes nothing.
  std::string theme;
  // Numbers both calls and requests, starting at 1. It is touched on the GTK thread only and needs
  // no lock.
  uint64_t next_id = 0;
  // A call the page still waits for. It owns one reference to reply and one to js, given back by
  // release; method is kept so that answer can recognise a State reply.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::string method;
  };
  std::map<uint64_t, Pending> calls;
  // Video requests being served by the pool, each holding a reference that is dropped when its
  // reply arrives.
  std::map<uint64_t, WebKitURISchemeRequest*> requests;

  Window(dc::DesktopService& s, const WindowOptions& o) : service(s), options(o) {}

  // Gives back the references of whatever was never answered.
  ~Window() {
    for (auto& [id, p] : calls) release(p);
    for (auto& [id, r] : requests) g_object_unref(r);
  }

  // Drops the two references on_call took. It leaves the map alone: answer erases the entry first,
  // and the destructor discards the whole map.
  static void release(Pending& p) {
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.js);
  }

  // Settles a call's promise. The entry leaves the map before the reply is sent, so a second
  // answer with the same number finds nothing and does nothing. After the window has closed the
  // references are still released, but nothing is sent.
  void answer(uint64_t id, const Result<std::string>& r) {
    auto it = calls.find(id);
    if (it == calls.end()) return;
    Pending p = it->second;
    calls.erase(it);
    if (!closed) {
      if (r) {
        // The page receives the JSON as a string value, not as a parsed object.
        JSCValue* v = jsc_value_new_string(p.js, r->c_str());
        webkit_script_message_reply_return_value(p.reply, v);
        g_object_unref(v);
        // Reached only while the window is open, which follow_theme needs because it uses the
        // window pointer.
        if (p.method == "State") follow_theme(*r);
      } else {
        webkit_script_message_reply_return_error_message(p.reply, r.error().text().c_str());
      }
    }
    release(p);
  }

  // The window follows the page state's theme: GTK's dark preference and the icon set.
  void follow_theme(const std::string& state) {
    // A state that does not parse, or has no theme string, leaves the current look in place.
    auto v = json::parse(state);
    if (!v) return;
    const json::Value* t = v->find("theme");
    if (!t || t->type != json::Type::kString || t->text == theme) return;
    theme = t->text;
    // Any name other than "light" counts as dark.
    bool light = theme == "light";
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", !light, nullptr);
    GList* icons = window_icons(light);
    gtk_window_set_icon_list(GTK_WINDOW(window), icons);
    // GTK keeps its own references to the icons, so the list and the references it holds are
    // released here.
    g_list_free_full(icons, g_object_unref);
  }

  // Hands a finished job's outcome to the GTK thread.
  template <typename F>
  void post(F fn) {
    // The C interface passes a single pointer, so the callable moves to the heap. The destroy
    // function given below deletes it after its one run. A thread that already owns the default
    // context runs it at once, before post returns.
    auto* job = new UniqueFunction<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<UniqueFunction<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<UniqueFunction<void()>*>(p); });
  }

  // Entry point for each message of the binding script. The call is recorded before any check, so
  // every outcome, refusals included, goes through answer and releases the same references.
  void on_call(JSCValue* value, WebKitScriptMessageReply* reply) {
    uint64_t id = ++next_id;
    JSCContext* js = jsc_value_get_context(value);
    // get_context only lends the context, while the answer may come long after this handler has
    // returned.
    g_object_ref(js);
    // A message that is not an object ends up with an empty method and is rejected as unknown
    // below.
    std::string method = jsc_value_is_object(value) ? js_string(value, "method") : "";
    std::string args = jsc_value_is_object(value) ? js_string(value, "args") : "";
    calls[id] = {webkit_script_message_reply_ref(reply), js, method};
    if (method.empty()) return answer(id, fail(dc::kMethodUnknown));
    if (args.size() > dc::kMaxCallBody) return answer(id, fail(dc::kRequestTooLarge));
    // Window commands are tried first, so a service method with the same name would not be
    // reached.
    if (window_command(id, method, args)) return;
    // The job takes the strings with it and carries only the number of the call. The service runs
    // on a worker, and its result is moved into a second job that looks the reply up by that
    // number.
    bool queued = pool.submit([this, id, method = std::move(method), args = std::move(args)] {
      Result<std::string> r = service.call(method, args);
      post([this, id, r = std::move(r)] { answer(id, r); });
    });
    // The pool did not take the job, so the promise is rejected here instead of staying open.
    if (!queued) answer(id, fail(kCallsBusy));
  }

  // The commands of the window itself; false for a service method.
  bool window_command(uint64_t id, const std::string& method, const std::string& args) {
    GtkWindow* w = GTK_WINDOW(window);
    auto done = [&](std::string reply = "null") {
      answer(id, reply);
      return true;
    };
    if (method == "WindowQuit") {
      // Answered before closing: once the window is destroyed, closed is set and answer would drop
      // the reply.
      done();
      gtk_window_close(w);
      return true;
    }
    if (method == "WindowMinimise") {
      gtk_window_iconify(w);
      return done();
    }
    if (method == "WindowToggleMaximise") {
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
      return done();
    }
    if (method == "WindowIsMaximised") return done(gtk_window_is_maximized(w) ? "true" : "false");
    if (method == "WindowIsFullscreen") return done(fullscreen ? "true" : "false");
    if (method == "WindowFullscreen") {
      gtk_window_fullscreen(w);
      return done();
    }
    if (method == "WindowUnfullscreen") {
      gtk_window_unfullscreen(w);
      return done();
    }
    if (method == "WindowStartMove" || method == "WindowStartResize") {
      std::optional<GdkWindowEdge> edge;
      if (method == "WindowStartResize") {
        auto a = arguments(args);
        // Takes exactly one string: ["se"] gives the south-east edge, while [], ["n","e"] and
        // ["x"] all end in kEdgeInvalid.
        if (a && a->items.size() == 1 && a->items[0].type == json::Type::kString) {
          edge = edge_of(a->items[0].text);
        }
        if (!edge) {
          answer(id, fail(kEdgeInvalid));
          return true;
        }
      }
      // The page's message brings no GDK event, so the pointer position is asked from the seat. It
      // is in root coordinates, as the drag calls expect, and stays 0,0 without a pointer.
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
      int x = 0;
      int y = 0;
      if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
        gdk_device_get_position(pointer, nullptr, &x, &y);
      }
      if (edge) {
        // The 1 is the primary mouse button, and GDK_CURRENT_TIME stands in for the timestamp of
        // the missing event.
        gtk_window_begin_resize_drag(w, *edge, 1, x, y, GDK_CURRENT_TIME);
      } else {
        gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
      }
      return done();
    }
    if (method == "ClipboardReadText") {
      // The text arrives in a later callback, so the call stays pending under its number although
      // true is returned now. The callback owns the holder and deletes it.
      auto* holder = new std::pair<Window*, uint64_t>(this, id);
      gtk_clipboard_request_text(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
          [](GtkClipboard*, const gchar* text, gpointer p) {
            auto* h = static_cast<std::pair<Window*, uint64_t>*>(p);
            // GTK passes null when the clipboard has no text; the page then gets an empty JSON
            // string, not an error.
            std::string t = text ? text : "";
            // The limit counts bytes, not characters, and a text of exactly that size still
            // passes.
            if (t.size() > kMaxClipboardText) {
              h->first->answer(h->second, fail(kClipboardTooLarge));
            } else {
              h->first->answer(h->second, json::quote(t));
            }
            delete h;
          },
          holder);
      return true;
    }
    if (method == "ClipboardWriteText") {
      auto a = arguments(args);
      if (!a || a->items.size() != 1 || a->items[0].type != json::Type::kString) {
        answer(id, fail(dc::kArgumentsDecode));
        return true;
      }
      GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(c, a->items[0].text.c_str(),
                             static_cast<gint>(a->items[0].text.size()));
      // Asks for the text to be kept by a clipboard manager, since otherwise it is lost when the
      // application exits.
      gtk_clipboard_store(c);
      return done();
    }
    if (method == "WindowReportDecoders") {
      auto a = arguments(args);
      // Expects one object with two booleans, such as [{"h264":true,"vp8":false}]. A missing key
      // or another type rejects the call and leaves the earlier probe as it was. Both pointers
      // point into a, so they are valid only in this block.
      const json::Value* h264 = a && a->items.size() == 1 ? a->items[0].find("h264") : nullptr;
      const json::Value* vp8 = a && a->items.size() == 1 ? a->items[0].find("vp8") : nullptr;
      if (!h264 || !vp8 || h264->type != json::Type::kBool || vp8->type != json::Type::kBool) {
        answer(id, fail(dc::kArgumentsDecode));
        return true;
      }
      report_decoders({h264->boolean, vp8->boolean});
      return done();
    }
    return false;
  }

  static void report_decoders(DecoderProbe p) {
    {
      // Held only for the assignment, so the write to standard error below does not keep
      // decoder_probe() waiting.
      MutexLock lock(probe_mu);
      probe_state = p;
    }
    if (p.ok()) return;
    // For example h264 true and vp8 false gives "VP8"; with both false it names the two.
    std::string missing = !p.h264 && !p.vp8 ? "H.264 and VP8" : !p.h264 ? "H.264" : "VP8";
    std::fprintf(stderr,
                 "cadrem-desktop: the web view cannot decode %s video; screen views stay blank "
                 "(install gstreamer1.0-libav and gstreamer1.0-plugins-good)\n",
                 missing.c_str());
  }

  // Sends a reply with its own status and headers. It does not release the request: a caller that
  // took a reference drops it afterwards.
  void finish_request(WebKitURISchemeRequest* request, dc::PageReply reply) {
    // g_bytes_new copies the body, so WebKit can go on reading the stream after reply is
    // destroyed.
    GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
    if (!reply.content_type.empty()) {
      webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    // The header list replaces what set_content_type gave, so the type goes in it too.
    if (!reply.content_type.empty()) {
      soup_message_headers_replace(headers, "Content-Type", reply.content_type.c_str());
    }
    // Applied last, so a header of the reply replaces the Cache-Control or Content-Type set above.
    for (const auto& [name, value] : reply.headers) {
      soup_message_headers_replace(headers, name.c_str(), value.c_str());
    }
    // The response takes ownership of the header list, which is why it is not released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Serves the page's scheme in three ways: a built-in asset straight from memory, a video path
  // through the pool, and anything else by page_fallback on this thread.
  void on_scheme(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path ? raw_path : "";
    // An address outside the page's own is answered from an empty request without a video source,
    // so nothing of it reaches page_fallback.
    if (!uri.starts_with(kPageUrl)) return finish_request(request, dc::page_fallback({}, {}));
    if (auto asset = webassets::find(path)) {
      // The stream does not copy the bytes and has no function to free them, so the asset's data
      // must stay in place while WebKit reads it.
      GInputStream* stream =
          g_memory_input_stream_new_from_data(asset->bytes.data(), asset->bytes.size(), nullptr);
      // Copied because WebKit needs a NUL-terminated string.
      std::string type(asset->content_type);
      webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()),
                                       type.c_str());
      g_object_unref(stream);
      return;
    }
    dc::PageRequest pr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    pr.method = method ? method : "GET";
    pr.path = path;
    // The ENCODED flag leaves percent escapes in the query as they came, so page_fallback gets the
    // raw text.
    if (GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_ENCODED, nullptr)) {
      if (const char* q = g_uri_get_query(parsed)) pr.query = q;
      g_uri_unref(parsed);
    }
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* v = soup_message_headers_get_one(h, "X-Cadrem-Video")) pr.video_header = v;
      if (const char* v = soup_message_headers_get_one(h, "Sec-Fetch-Site")) pr.fetch_site = v;
    }
    // Only a video path with a video source configured is worth a worker; the rest is answered at
    // once.
    if (!options.video || !dc::is_video_path(path)) {
      return finish_request(request, dc::page_fallback(pr, {}));
    }
    uint64_t id = ++next_id;
    // WebKit's reference covers only this handler, and the reply comes later. The job below drops
    // this extra one, or the busy branch if the job is not taken.
    requests[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    bool queued = pool.submit([this, id, pr = std::move(pr)] {
      dc::PageReply reply = dc::page_fallback(pr, options.video);
      // mutable lets the reply be moved on into finish_request instead of copied.
      post([this, id, reply = std::move(reply)]() mutable {
        auto it = requests.find(id);
        if (it == requests.end()) return;
        WebKitURISchemeRequest* r = it->second;
        requests.erase(it);
        // After the window has closed the request is only released, not finished.
        if (!closed) finish_request(r, std::move(reply));
        g_object_unref(r);
      });
    });
    if (!queued) {
      // No job will look for this number, so the entry goes before the 503 is sent and the extra
      // reference is dropped.
      requests.erase(id);
      dc::PageReply busy;
      busy.status = 503;
      busy.content_type = "text/plain; charset=utf-8";
      busy.body = std::string(kCallsBusy);
      finish_request(request, std::move(busy));
      g_object_unref(request);
    }
  }

  // The view never leaves the page: other links go to the browser, new windows are refused.
  bool on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Returning false leaves responses to WebKit's default handling. The two remaining kinds are
    // both navigation decisions, so the cast below holds.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    // The type is checked too, so even the page's own address is refused when it asks for a new
    // window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kPageUrl)) {
      webkit_policy_decision_use(decision);
      return true;
    }
    webkit_policy_decision_ignore(decision);
    // Other schemes, such as file: or mailto:, are ignored without being passed to the browser.
    bool web = uri.starts_with("https://") || uri.starts_with("http://");
    // Requires a user gesture, so a script cannot open the browser by navigating on its own.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && web && options.open_browser &&
        webkit_navigation_action_is_user_gesture(action)) {
      // xdg-open may take its time: off the GTK thread.
      if (!pool.submit([this, uri] { ignore_result(options.open_browser(uri), "a link that does not open leaves the page as it was"); })) {
        std::fprintf(stderr, "cadrem-desktop: link not opened: %s\n", kCallsBusy.data());
      }
    }
    return true;
  }
};

// Only a camera request is allowed (QR scanning); every other permission is denied.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // A request for camera and microphone together is denied as a whole, and so is screen capture.
    if (webkit_user_media_permission_is_for_video_device(media) &&
        !webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_display_device(media)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

// The folder is opened before its permissions are restricted, so that the change applies to the
// directory actually opened. The first step that fails ends the function with its error.
Status prepare_data_folder(const std::string& folder) {
  CADREM_TRY(platform::create_private_dirs(folder));
  CADREM_ASSIGN(auto dir, platform::Directory::open(folder));
  return dir.make_owner_only();
}

}  // namespace

// Reports the version of the WebKit library loaded at run time, not that of the headers used to
// build, as "major.minor.micro".
Result<std::string> detect_webview() {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

// GTK is initialised by the first call, and later calls return that same result, a failure
// included. After a success, each call makes its own thread the display thread.
bool open_display(Ui& ui) {
  static const bool opened = [] { return gtk_init_check(nullptr, nullptr) == TRUE; }();
  if (opened) ui.set_display_thread();
  return opened;
}

// Returns a copy taken under the lock; nullopt means the page has not reported yet.
std::optional<DecoderProbe> decoder_probe() {
  MutexLock lock(probe_mu);
  return probe_state;
}

// Builds the window, runs the GTK loop until the window is destroyed, then takes everything down
// in order. It does not initialise GTK: open_display has to succeed first, on the same thread.
Status run_window(const Context& ctx, dc::DesktopService& service, const WindowOptions& options) {
  if (gdk_display_get_default() == nullptr) return fail(kDisplayUnavailable);
  std::string data = options.base + "/" + std::string(kWebViewFolder);
  CADREM_TRY(prepare_data_folder(data));

  // Every handler connected below receives this object's address.
  Window w(service, options);
  WebKitWebsiteDataManager* data_manager =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                      (data + "/cache").c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data_manager);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(
      web, scheme.c_str(),
      [](WebKitURISchemeRequest* r, gpointer p) { static_cast<Window*>(p)->on_scheme(r); }, &w,
      nullptr);
  // Web features such as camera capture need a secure context, which a custom scheme does not get
  // by itself.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected into the top frame only, so an embedded frame does not get the cadrem object.
  WebKitUserScript* script =
      webkit_user_script_new(kBindingScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive unheard. The detail after
  // "::" must match the registered name and the one the binding script looks up.
  g_signal_connect(content, "script-message-with-reply-received::cadrem",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer p) -> gboolean {
                     static_cast<Window*>(p)->on_call(value, reply);
                     return TRUE;
                   }),
                   &w);
  // The null world name means the page's own script world, where the binding script runs too.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "cadrem",
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
  // The page reaches the clipboard through ClipboardReadText and ClipboardWriteText, where the
  // size limit and argument checks apply.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Needed for the camera; on_permission then decides on each request.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // The context and the content manager can be set only at construction, so both must be fully
  // prepared by now.
  w.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                   content, "settings", settings, nullptr));
  g_object_unref(settings);
  // The same colour as the window's CSS below, so the area looks the same before the page has
  // painted.
  GdkRGBA background{24 / 255.0, 24 / 255.0, 25 / 255.0, 1.0};
  webkit_web_view_set_background_color(w.view, &background);
  g_signal_connect(w.view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType t, gpointer p) -> gboolean {
                     return static_cast<Window*>(p)->on_policy(d, t) ? TRUE : FALSE;
                   }),
                   &w);
  g_signal_connect(w.view, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(w.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent e, gpointer p) {
                     auto* self = static_cast<Window*>(p);
                     if (e != WEBKIT_LOAD_FINISHED || self->loaded) return;
                     self->loaded = true;
                     if (self->options.on_loaded) self->options.on_loaded(view);
                   }),
                   &w);
  g_signal_connect(w.view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w.window);
  gtk_window_set_title(gw, "Cadrem");
  // Without a system title bar the page has to offer moving, resizing and closing through the
  // Window commands.
  gtk_window_set_decorated(gw, FALSE);
  gtk_window_set_default_size(gw, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(24, 24, 25); }", -1,
                                  nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // Starts with the dark set; follow_theme swaps it when a State reply names another theme.
  GList* icons = window_icons(false);
  gtk_window_set_icon_list(gw, icons);
  g_list_free_full(icons, g_object_unref);
  // The window takes ownership of the view, which is destroyed together with it.
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) -> gboolean {
                     static_cast<Window*>(p)->fullscreen =
                         (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                     return FALSE;
                   }),
                   &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* self = static_cast<Window*>(p);
                     // From here on answer and the video jobs only release what they hold. The
                     // null pointer keeps the watcher and the signal handlers from destroying the
                     // window twice.
                     self->closed = true;
                     self->window = nullptr;
                     gtk_main_quit();
                   }),
                   &w);

  auto [application, close_application] = Context::with_cancel(ctx);
  // The outer context ending closes the window; the window closing ends the application.
  auto watcher = ctx.after_func([&w] {
    w.post([&w] {
      if (w.window) gtk_widget_destroy(w.window);
    });
  });
  std::vector<guint> signal_sources;
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (options.stop_on_signals) {
    auto destroy = +[](gpointer p) -> gboolean {
      auto* self = static_cast<Window*>(p);
      if (self->window) gtk_widget_destroy(self->window);
      // The source stays installed after a signal, so its number is still valid when it is removed
      // after the loop.
      return G_SOURCE_CONTINUE;
    };
    // GLib calls the function from the main loop and not inside the signal handler, which is why
    // it may use GTK.
    signal_sources.push_back(g_unix_signal_add(SIGINT, destroy, &w));
    signal_sources.push_back(g_unix_signal_add(SIGTERM, destroy, &w));
    // Unblocked only once the handlers are in place; before that, a signal would end the process
    // by its default action.
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  }
  // Started before the page loads, so the service is up when the page makes its first call.
  service.on_startup(application);
  if (options.ui) options.ui->attach(w.window);
  webkit_web_view_load_uri(w.view, std::string(kPageUrl).c_str());
  gtk_widget_show_all(w.window);
  gtk_main();

  if (options.stop_on_signals) {
    // Blocked before the sources go: removing the last one restores the default action, and a
    // signal in between would kill the process before the shutdown below.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    for (guint id : signal_sources) g_source_remove(id);
  }
  // Comes before the pool closes, because a worker waiting on a dialog returns only when the
  // window detaches.
  if (options.ui) options.ui->detach();
  watcher.stop();
  close_application();
  service.on_shutdown();
  // Jobs use w, service and options by reference, so the pool has to close before this function
  // returns.
  w.pool.close();
  // The answers the workers posted before they ended: dropped with their replies.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  // Drops only the references made here; the view held its own while it existed.
  g_object_unref(content);
  g_object_unref(web);
  g_object_unref(data_manager);
  return ok();
}

}  // namespace cadrem::shell
