// A scriptable stand-in for the capture module, built by the tests as a shared library. The test
// reaches its state through the extra export fake_state().
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace cadrem::screenvideo::testing {

struct FakeAdapter {
  uint32_t open_result = 0;
  uint64_t key = 0;        // 0: the code itself
  double encode_ms = 1.0;  // reported by capture_metrics
  uint32_t vendor = 0x1234;
  uint32_t frame_result = 0;
};

struct FakeState {
  std::mutex mu;
  std::map<int32_t, FakeAdapter> adapters;  // codes not listed open with the defaults
  uint32_t width = 64;                      // raw frames
  uint32_t height = 32;
  int idle_first = 0;  // the first frame calls of each handle answer 1
  // What happened.
  std::vector<int32_t> opened;
  std::vector<int32_t> frame_codes;  // adapter code of each frame call
  std::vector<bool> forced;
  std::vector<uint64_t> epochs;
  int closes = 0;

  void reset() {
    adapters.clear();
    width = 64;
    height = 32;
    idle_first = 0;
    opened.clear();
    frame_codes.clear();
    forced.clear();
    epochs.clear();
    closes = 0;
  }
};

using FakeStateFn = FakeState* (*)();

}  // namespace cadrem::screenvideo::testing
