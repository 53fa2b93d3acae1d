// The screen part of a connection's snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "screen/screenvideo/options.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::desktopconnection {

struct ScreenView {
  int64_t minutes = -1;    // 60, 1440, 4320 or -1 (no end); -1 on the joiner
  std::string expires_at;  // RFC 3339 in UTC, once active with an end
  screenvideo::Options options;
  std::optional<screenvideo::Stats> stats;
  int64_t width = 0;
  int64_t height = 0;
  uint64_t frames = 0;
  std::string source;
};

void write_json(json::Writer& w, const ScreenView& v);
// The statistics record as the snapshot shows it, local-only members included.
std::string stats_json(const screenvideo::Stats& s);

}  // namespace cadrem::desktopconnection
