// The program's own build, the update check and the help pages; none behind the startup gate.
#include "desktop/buildinfo/buildinfo.h"
#include "desktop/desktopcontrol/help.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/updates/updates.h"
#include "peer/rendezvous/url.h"

namespace cadrem::desktopcontrol {

namespace {

// The answer of BuildMetadata. write_json sets the names that go out, so build_date is sent as
// "buildDate".
struct DesktopBuildInfo {
  std::string version;
  std::string commit;
  std::string build_date;
};

void write_json(json::Writer& w, const DesktopBuildInfo& b) {
  w.begin_object()
      .member("version", b.version)
      .member("commit", b.commit)
      .member("buildDate", b.build_date)
      .end_object();
}

// Asks the configured feed about the running build's version, with a client that lives for this
// one call. The error is looked at first: the result is passed on only when no error came with it.
Result<updates::CheckResult> CheckUpdates(HelpContext& c) {
  Context ctx = c.window.application_context();
  updates::Client client;
  auto [result, error] =
      updates::check(&ctx, &client, c.config.values.update_feed, buildinfo::build_info().version);
  if (error) return fail(std::move(*error));
  return result;
}

Result<std::string> AppVersion() { return std::string(buildinfo::build_info().version); }

Result<DesktopBuildInfo> BuildMetadata() {
  const auto& b = buildinfo::build_info();
  return DesktopBuildInfo{std::string(b.version), std::string(b.commit), std::string(b.build_date)};
}

Status OpenHelpPage(HelpContext& c, std::string page) {
  const Preferences preferences = c.settings.preferences();
  const ServiceValues& v = c.config.values;
  // The address is built before the browser is looked for, so a wrong page name or a missing
  // status page is reported even where no browser can be opened.
  CADREM_ASSIGN(std::string url,
                desktop_help_url(page, preferences, {v.invitation_origin, v.status_page}));
  if (!c.config.open_browser) return fail(kBrowserOpenFailed);
  return c.config.open_browser(url);
}

}  // namespace

Result<std::string> desktop_help_url(std::string_view page, const Preferences& preferences,
                                     const HelpSites& sites) {
  std::string url;
  if (page == "status") {
    if (sites.status_page.empty()) return fail(kStatusPageNotConfigured);
    // Parsed only as a check: the address is opened as it was configured. Any scheme other than
    // https or http gets the same code as a missing page, with a detail text.
    auto u = rendezvous::parse_url(sites.status_page);
    if (!u || (u->scheme != "https" && u->scheme != "http")) {
      return fail(kStatusPageNotConfigured, "not an http or https address");
    }
    url = sites.status_page;
  } else if (page == "privacy" || page == "download" || page == "docs/ssh" ||
             page == "data-practices") {
    // Only the names compared above reach this line, so a caller cannot shape the path. The slash
    // is added here, so the origin has to come without one at its end.
    url = sites.web_origin + "/" + std::string(page);
  } else {
    return fail(kHelpPageInvalid);
  }
  return preferences.apply_url(url);
}

void register_help_methods(MethodTable& t, HelpContext& c) {
  t.add(method("AppVersion", &AppVersion));
  t.add(method("BuildMetadata", &BuildMetadata));
  t.add(method("CheckUpdates", &CheckUpdates, c));
  t.add(method("OpenHelpPage", &OpenHelpPage, c));
}

}  // namespace cadrem::desktopcontrol
