/*
 * Plays a capture module whose answers come from one process-wide FakeState. A test scripts that
 * state through fake_state(), then the exported calls read it and record what they were asked.
 * Opening copies the adapter's settings into a handle, which the frame, metrics and identity calls
 * then use. Code that touches the state while other threads call in must hold its `mu`.
 */
#include "screen/screenvideo/testing/fake_module.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "screen/capturemodule/capture_abi.h"

using cadrem::screenvideo::testing::FakeAdapter;
using cadrem::screenvideo::testing::FakeState;
namespace cm = cadrem::capturemodule;

namespace {

// Allocated once and never freed, so the pointer given to the test stays good while other statics
// are destroyed at exit.
FakeState& state() {
  static FakeState* s = new FakeState();
  return *s;
}

// `adapter` is a copy made at open: later edits to FakeState::adapters don't reach a handle that
// is already open.
struct FakeHandle {
  int32_t code;
  FakeAdapter adapter;
  int calls = 0;
};

std::string read_file(const char* name) {
  std::ifstream in(std::string(FAKE_TESTDATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT FakeState* fake_state() { return &state(); }

FAKE_EXPORT int32_t capture_open(uint64_t, int32_t, int32_t, int32_t adapter, void** out) {
  *out = nullptr;
  std::lock_guard lock(state().mu);
  // Recorded before the result is known, so refused opens are listed as well.
  state().opened.push_back(adapter);
  FakeAdapter a = state().adapters.count(adapter) ? state().adapters[adapter] : FakeAdapter{};
  // An unset key becomes the adapter code plus 1000: code 0 gives 1000 and code -1 gives 999.
  if (a.key == 0) a.key = uint64_t(int64_t(adapter) + 1000);
  if (a.open_result != 0) return int32_t(a.open_result);
  *out = new FakeHandle{adapter, a};
  return 0;
}

// Every call is recorded first, even one that then answers idle or fails. After that the idle
// answers come before the scripted frame_result, and mode 0 gives a flat raw picture while any
// other mode gives a stored H.264 access unit.
FAKE_EXPORT int32_t capture_encode_v2(void* hv, uint8_t* buffer, uint32_t capacity, uint32_t* w,
                                      uint32_t* h, uint32_t* size, uint32_t* key, uint32_t,
                                      uint32_t, uint32_t, uint32_t mode, uint32_t, uint32_t force,
                                      uint64_t epoch) {
  auto* fh = static_cast<FakeHandle*>(hv);
  std::lock_guard lock(state().mu);
  FakeState& s = state();
  s.frame_codes.push_back(fh->code);
  s.forced.push_back(force != 0);
  s.epochs.push_back(epoch);
  // With idle_first = 2 a handle's calls 1 and 2 answer 1 and call 3 goes on. The count rises on
  // idle calls too.
  if (fh->calls++ < s.idle_first) return 1;
  if (fh->adapter.frame_result != 0) return int32_t(fh->adapter.frame_result);
  if (mode == 0) {
    // Widened before multiplying; the default 64x32 needs 8,192 bytes.
    const uint64_t n = uint64_t(s.width) * s.height * 4;
    if (n > capacity) return int32_t(cm::kInvalidArg);
    std::memset(buffer, 0x7f, n);
    *w = s.width;
    *h = s.height;
    *size = uint32_t(n);
    *key = 1;
    return 0;
  }
  // `calls` was already raised above, so 1 means the handle's very first call. After idle answers
  // only `force` brings a key frame.
  const bool k = force != 0 || fh->calls == 1;
  std::string au = read_file(k ? "avc_176x144_key.h264" : "avc_176x144_delta1.h264");
  // read_file() returns an empty string for a file it can't open, which ends up here.
  if (au.empty() || au.size() > capacity) return int32_t(cm::kFail);
  std::memcpy(buffer, au.data(), au.size());
  *w = 176;
  *h = 144;
  *size = uint32_t(au.size());
  *key = k ? 1 : 0;
  return 0;
}

#ifndef FAKE_NO_ENCODE
FAKE_EXPORT int32_t capture_encode(void* h, uint8_t* b, uint32_t c, uint32_t* w, uint32_t* hh,
                                   uint32_t* s, uint32_t* k, uint32_t wait, uint32_t mh,
                                   uint32_t fps, uint32_t mode, uint32_t br, uint32_t force) {
  // Shares all behaviour with the newer call and is recorded with epoch 0.
  return capture_encode_v2(h, b, c, w, hh, s, k, wait, mh, fps, mode, br, force, 0);
}
#endif

FAKE_EXPORT void capture_close(void* h) {
  std::lock_guard lock(state().mu);
  ++state().closes;
  delete static_cast<FakeHandle*>(h);
}

FAKE_EXPORT void capture_metrics(void* h, double* wait, double* enc, double* interval,
                                 double* convert, double* driver) {
  *wait = 0;
  *enc = static_cast<FakeHandle*>(h)->adapter.encode_ms;
  *interval = 0;
  *convert = 0;
  *driver = 0;
}

FAKE_EXPORT uint32_t capture_vendor(void* h) { return static_cast<FakeHandle*>(h)->adapter.vendor; }

FAKE_EXPORT uint64_t capture_adapter_key(void* h) {
  return static_cast<FakeHandle*>(h)->adapter.key;
}

FAKE_EXPORT uint32_t capture_stage(void*) { return 12; }
