/*
 * Parses numbered texts per locale and picks the one to show. The embedded JSON goes through
 * parse_catalogue on the first desktop_copy() call, and later lookups share that one result, a
 * failure included. desktop_text reads from it, and desktop_local_text first takes the locale from
 * the preferences. startup_error_message tries its fixed table before it formats a catalogue text
 * around the error.
 */
#include "desktop/desktopcontrol/copy.h"

#include <charconv>

#include "core/json.h"
#include "desktop/desktopcontrol/settings.h"
#include "platform/files/app_data.h"
#include "webassets/desktopcopy.h"

namespace cadrem::desktopcontrol {

namespace {

struct StartupText {
  std::string_view error;
  std::string_view message;
};

// Keyed by the error's whole text: the prerequisite codes, then a cancelled and an expired
// context.
constexpr StartupText kStartupTexts[] = {
    {"WINDOWS_VERSION_UNSUPPORTED",
     "此版本需要 Windows 10 1903（内部版本 18362）或更新版本。系统版本无法由 Cadrem 自动升级。"},
    {"WINDOWS_ARCHITECTURE_UNSUPPORTED",
     "当前桌面版本仅支持原生 Windows x64，尚不支持 Windows ARM 上的仿真运行。"},
    {"WINDOWS_ARCHITECTURE_UNVERIFIED",
     "无法确认电脑架构，已停止启动。当前桌面版本仅支持原生 Windows x64。"},
    {"WEBVIEW_DOWNLOAD_FAILED",
     "界面组件自动修复未完成：无法连接微软下载服务。请检查网络后重新启动 Cadrem，软件会再次尝试。"},
    {"WEBVIEW_DOWNLOAD_INVALID", "下载的界面组件不完整，已停止安装。请重新启动 Cadrem 重试。"},
    {"WEBVIEW_VERIFY_FAILED",
     "界面组件未通过微软数字签名校验，已停止安装。请检查系统时间、证书或组织安全策略后重试。"},
    {"WEBVIEW_TEMP_FAILED", "没有足够的空间或写入权限来修复界面组件。请清理临时目录空间后重试。"},
    {"WEBVIEW_INSTALL_FAILED",
     "微软界面组件安装未完成。请检查网络、磁盘空间及组织安装策略后重试；软件不会更改这些策略。"},
    {"WEBVIEW_RECHECK_FAILED", "安装后仍未检测到可用的界面组件。请重启电脑后再打开 Cadrem。"},
    {"DESKTOP_COMPONENT_REPAIR_FAILED",
     "视频组件自动恢复未完成。请检查用户数据目录是否可写、磁盘空间是否充足后重试。"},
    {"context deadline exceeded", "兼容性修复等待超时。请检查网络后重新打开 Cadrem 重试。"},
    {"context canceled", "兼容性修复已取消，可以稍后重新启动 Cadrem。"},
};

}  // namespace

Result<Catalogue> parse_catalogue(std::string_view text) {
  CADREM_ASSIGN(json::Value root, json::parse(text));
  if (root.type != json::Type::kObject) return fail(json::kTypeInvalid, "catalogue");
  Catalogue out;
  for (const auto& [locale, texts] : root.members) {
    if (texts.type != json::Type::kObject) return fail(json::kTypeInvalid, locale);
    // Creates the locale's table even when it holds no texts, so {"en":{}} parses to one empty
    // table.
    auto& table = out[locale];
    for (const auto& [key, value] : texts.members) {
      int n = 0;
      // from_chars stops at the first non-digit without an error, so "12a" yields 12 with `end` on
      // the "a"; comparing `end` with the key's end refuses it. An empty or overflowing key sets
      // `ec`.
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
      if (ec != std::errc() || end != key.data() + key.size() ||
          value.type != json::Type::kString) {
        return fail(json::kTypeInvalid, locale + "." + key);
      }
      table[n] = value.text;
    }
  }
  return out;
}

const Result<Catalogue>& desktop_copy() {
  // A function-local static is initialised once even when threads race for the first call.
  static const Result<Catalogue> catalogue = parse_catalogue(webassets::desktop_copy_json());
  return catalogue;
}

std::string desktop_text(std::string_view locale, int key) {
  const auto& copy = desktop_copy();
  if (!copy) return "";
  auto lookup = [&](std::string_view loc) -> std::string {
    auto l = copy->find(loc);
    if (l == copy->end()) return "";
    auto t = l->second.find(key);
    return t == l->second.end() ? "" : t->second;
  };
  std::string text = lookup(locale);
  // An empty text counts as missing, so a blank translation shows the English one.
  return text.empty() ? lookup("en") : text;
}

std::string desktop_local_text(int key) {
  Preferences p;
  // Without a data directory `p` keeps its defaults, and the locale is resolved from those.
  if (auto base = platform::app_data_dir()) p = load_preferences(*base, nullptr);
  return desktop_text(p.resolved_locale(), key);
}

std::string format_text(std::string_view format, std::string_view arg) {
  size_t at = format.find("%s");
  if (at == std::string_view::npos) return std::string(format);
  // For "a %s b %s" and the argument "%s", `at` is 2: "a " + "%s" + " b %s". The inserted text is
  // never searched again.
  std::string out(format.substr(0, at));
  out += arg;
  out += format.substr(at + 2);
  return out;
}

std::string startup_error_message(const Error& e) {
  std::string text = e.text();
  for (const auto& entry : kStartupTexts) {
    // Whole-text equality, so "X: context canceled" misses the table and is shown inside
    // kTextFailed.
    if (entry.error == text) return std::string(entry.message);
  }
  return format_text(desktop_local_text(kTextFailed), text);
}

}  // namespace cadrem::desktopcontrol
