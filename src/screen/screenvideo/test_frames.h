// Test helper: the committed Annex-B access units and frames built from them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/bytes.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo::testing {

// A missing file is a non-fatal test failure and yields empty bytes, so the calling test runs on.
inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline Bytes avc_fixture(const std::string& name) {
  return read_file(std::string(SCREENVIDEO_TESTDATA) + "/" + name);
}
// Climbs out of this module's test data into that of hdrvideo, so the relative place of the two
// directories matters.
inline Bytes hevc_fixture(const std::string& name) {
  return read_file(std::string(SCREENVIDEO_TESTDATA) + "/../../hdrvideo/testdata/" + name);
}

// Fields not given here keep Frame's defaults.
inline Frame make_frame(uint32_t seq, uint8_t codec, Bytes data, int w, int h, bool key) {
  Frame f;
  f.sequence = seq;
  f.codec = codec;
  f.data = std::move(data);
  f.width = w;
  f.height = h;
  f.key = key;
  return f;
}

}  // namespace cadrem::screenvideo::testing
