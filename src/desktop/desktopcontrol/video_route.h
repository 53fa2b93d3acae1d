// The "/video/" route of the window's asset server: the same video records as the video socket,
// for a reader inside the window that polls with the sequence number of the last record it had.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cadrem::desktopconnection {
class Manager;
}

namespace cadrem::desktopcontrol {

class DesktopService;

inline constexpr std::string_view kVideoRoutePrefix = "/video/";
inline constexpr std::string_view kVideoHeader = "X-Cadrem-Video";

struct VideoRequest {
  std::string method;
  std::string path;          // "/video/<connection id>"
  std::string query;         // without the "?"
  std::string token;         // the loopback transport's own check; empty in the window
  std::string video_header;  // X-Cadrem-Video
  std::string fetch_site;    // Sec-Fetch-Site; empty when absent
};

struct VideoReply {
  int status = 404;
  std::string content_type;  // empty for an answer without a body type of its own
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Never fails: every refusal is a status with a plain-text body.
VideoReply serve_video(DesktopService& s, const VideoRequest& r);

// The answer for connection `id` after the checks of the request: its next record (200), none
// due yet (204), not active (410) or unknown (404, also while no manager exists).
VideoReply video_record(desktopconnection::Manager* manager, std::string_view id, uint32_t after);

// The first "after" value of a query as an unsigned 32-bit decimal number.
std::optional<uint32_t> video_sequence(std::string_view query);

}  // namespace cadrem::desktopcontrol
