// Whether a newer release of the program is published: one GET of the release feed that the
// installation configures (the latest published release of the program's repository), its tag
// compared with the running version by semantic-version precedence. There is no built-in feed:
// without one nothing is contacted. Nothing is downloaded or installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace cadrem::updates {

inline constexpr std::string_view kErrContextInvalid = "DESKTOP_UPDATE_CONTEXT_INVALID";
inline constexpr std::string_view kErrNetwork = "DESKTOP_UPDATE_NETWORK_ERROR";
inline constexpr std::string_view kErrCheckFailed = "DESKTOP_UPDATE_CHECK_FAILED";
inline constexpr std::string_view kErrResponseInvalid = "DESKTOP_UPDATE_RESPONSE_INVALID";
inline constexpr std::string_view kErrFeedNotConfigured = "DESKTOP_UPDATE_FEED_NOT_CONFIGURED";

inline constexpr std::string_view kAssetName = "cadrem-desktop";
inline constexpr size_t kMaxBody = 1024 * 1024;

enum class UpdateStatus { kUnavailable, kAvailable, kCurrent };
std::string_view status_text(UpdateStatus s);

struct CheckResult {
  UpdateStatus status = UpdateStatus::kUnavailable;
  std::string current;  // the running version as given
  std::string latest;   // the release tag as published; empty without a usable release
};
void write_json(json::Writer& w, const CheckResult& r);

// How the feed is fetched: https with certificate and host verification, the whole exchange within
// `timeout`. Only a test may allow plain http, and then only to 127.0.0.1.
struct Client {
  std::chrono::milliseconds timeout{10'000};
  bool allow_loopback_http = false;
};

// Never fails without a result: with an error the result is "unavailable" with `current` set.
// The codes above; an empty feed URL is "DESKTOP_UPDATE_FEED_NOT_CONFIGURED" before anything is
// sent; a feed that is not https (or loopback http where allowed) is a network error.
std::pair<CheckResult, std::optional<Error>> check(const Context* ctx, const Client* client,
                                                   std::string_view feed_url,
                                                   std::string_view current);

// Semantic Versioning 2.0.0 with a leading "v"; "v1" and "v1.2" stand for "v1.0.0" and "v1.2.0"
// (without a pre-release or build part).
struct SemVer {
  std::string major, minor, patch;  // decimal, no leading zeros
  std::string prerelease;           // without the "-"
  std::string build;                // without the "+"
};
std::optional<SemVer> parse_semver(std::string_view v);
// Precedence: build parts do not count. Negative, zero or positive.
int compare(const SemVer& a, const SemVer& b);
// Removes one leading "v" and puts one in front.
std::string normalize_tag(std::string_view tag);

}  // namespace cadrem::updates
