/*
 * Accepts or refuses one HEVC access unit by its NAL headers, unit types and SPS fields; slice
 * data is not decoded. validate() calls units() to split the buffer into views, then sorts them by
 * type and passes an SPS to parse_sps(), which unescapes it and walks it with one Bits reader. SPS
 * fields carry no offsets, so unused ones must still be consumed in exact order or later values
 * come from the wrong bits. Parameter sets are copied into the Configuration, so it does not
 * depend on the input buffer.
 */
#include "screen/hdrvideo/hdrvideo.h"

#include <algorithm>

#include "screen/hdrvideo/bits.h"

namespace cadrem::hdrvideo {
namespace {

std::unexpected<Error> bitstream() { return fail(kErrBitstream); }

// Offset of the next 00 00 01 at or after `from`, or data.size().
size_t find_start_code(ByteView data, size_t from) {
  // Written as i + 3 <= size so that inputs shorter than three bytes skip the loop instead of
  // underflowing an unsigned subtraction.
  for (size_t i = from; i + 3 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  }
  return data.size();
}

// H.265 7.3.4 scaling_list_data(), read only to get past it.
void skip_scaling_list_data(Bits& b) {
  for (int size_id = 0; size_id < 4; ++size_id) {
    // The largest size has lists only for matrix ids 0 and 3, hence the step of 3.
    for (int matrix_id = 0; matrix_id < 6; matrix_id += (size_id == 3) ? 3 : 1) {
      if (!b.flag()) {
        b.ue();  // scaling_list_pred_matrix_id_delta
        continue;
      }
      // Gives 16 coefficients for size_id 0 and 64 for the other sizes.
      int coefs = std::min(64, 1 << (4 + (size_id << 1)));
      if (size_id > 1) b.ue();  // scaling_list_dc_coef_minus8
      for (int i = 0; i < coefs; ++i) b.ue();
    }
  }
}

// H.265 7.3.7 st_ref_pic_set() in the SPS: returns false on a bound violation.
bool read_short_term_sets(Bits& b, uint32_t count) {
  std::vector<uint32_t> pictures;  // NumDeltaPocs of each set
  pictures.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // The first set has nothing to be predicted from, so its flag is absent from the stream and
    // must not be read.
    bool predicted = i > 0 && b.flag();
    uint32_t n = 0;
    if (predicted) {
      b.skip(1);  // delta_rps_sign
      b.ue();     // abs_delta_rps_minus1
      uint32_t previous = pictures.back();
      // A predicted set has one entry more than the set before it: after a set of 2 pictures, 3
      // entries are read. An entry's second flag exists only when its first is 0.
      for (uint32_t j = 0; j <= previous; ++j) {
        bool used = b.flag();
        bool use_delta = used ? false : b.flag();
        if (used || use_delta) ++n;
      }
      if (n > 64) return false;
    } else {
      uint32_t negative = b.ue();
      uint32_t positive = b.ue();
      if (negative > 64 || positive > 64 || negative + positive > 64) return false;
      n = negative + positive;
      for (uint32_t j = 0; j < n; ++j) {
        b.ue();
        b.skip(1);
      }
    }
    // Checked per set, so exhausted data ends the loop before a count made of zero reads is
    // stored.
    if (b.bad()) return false;
    pictures.push_back(n);
  }
  return true;
}

}  // namespace

Result<std::vector<ByteView>> units(ByteView data) {
  std::vector<ByteView> out;
  if (data.empty()) return out;
  size_t sc = find_start_code(data, 0);
  // Data may begin with 00 00 01 or 00 00 00 01 and nothing else; more padding or other leading
  // bytes are refused.
  if (!(sc == 0 || (sc == 1 && data[0] == 0))) return bitstream();
  while (sc < data.size()) {
    size_t begin = sc + 3;
    size_t next = find_start_code(data, begin);
    size_t end = next;
    while (end > begin && data[end - 1] == 0) --end;
    ByteView unit = data.subspan(begin, end - begin);
    // Both header bytes must exist before they are indexed here and in validate().
    if (unit.size() < 2) return bitstream();
    if ((unit[0] & 0x80) != 0) return bitstream();
    // The 6-bit layer id spans both header bytes: 0x02 0x41 gives 0x41 >> 3 = 8, which is refused.
    uint8_t layer = static_cast<uint8_t>(((unit[0] & 0x01) << 5) | (unit[1] >> 3));
    uint8_t temporal_plus1 = unit[1] & 0x07;
    if (layer != 0 || temporal_plus1 != 1) return bitstream();
    if (out.size() >= kMaxUnits) return bitstream();
    out.push_back(unit);
    sc = next;
  }
  return out;
}

Result<Configuration> parse_sps(ByteView nal) {
  if (nal.size() < 16 || nal.size() > kMaxParameterSetBytes) return bitstream();
  Bytes rbsp = unescape(nal, 2);
  Bits b(rbsp);
  Configuration c;

  b.skip(4);                               // sps_video_parameter_set_id
  // Zero means a single sub-layer, so no per-sub-layer profile data follows the level and the
  // ordering fields below occur once.
  if (b.read(3) != 0) return bitstream();  // sps_max_sub_layers_minus1
  b.skip(1);                               // sps_temporal_id_nesting_flag

  c.profile = static_cast<uint8_t>(b.read(8));
  if ((c.profile & 0x1f) != 2) return bitstream();  // Main10
  c.compatibility = b.read(32);
  for (auto& byte : c.constraints) byte = static_cast<uint8_t>(b.read(8));
  c.level = static_cast<uint8_t>(b.read(8));

  if (b.ue() > 15) return bitstream();  // sps_seq_parameter_set_id
  if (b.ue() != 1) return bitstream();  // chroma_format_idc: 4:2:0 only

  // 64-bit values keep the doubled offsets and the width * height product from overflowing before
  // the bounds are applied.
  int64_t width = b.ue();
  int64_t height = b.ue();
  if (width < 2 || width > kMaxSide || height < 2 || height > kMaxSide) return bitstream();
  if (b.flag()) {  // conformance_window_flag
    int64_t left = b.ue(), right = b.ue(), top = b.ue(), bottom = b.ue();
    if (left > width / 2 || right > width / 2 || top > height / 2 || bottom > height / 2)
      return bitstream();
    // Offsets count chroma samples, worth two luma samples each in 4:2:0. A height of 1088 with
    // bottom 4 becomes 1080.
    if (2 * (left + right) >= width || 2 * (top + bottom) >= height) return bitstream();
    width -= 2 * (left + right);
    height -= 2 * (top + bottom);
  }
  if (b.ue() != 2 || b.ue() != 2) return bitstream();  // 10-bit luma and chroma
  // The pixel bound applies to the cropped size: 3842x2160 cropped by 2 columns gives exactly
  // 8,294,400 and passes.
  if (b.bad() || width * height > kMaxPixels) return bitstream();
  c.width = static_cast<int>(width);
  c.height = static_cast<int>(height);

  // Kept because each long-term entry below is this many bits wide.
  uint32_t poc_lsb_bits = b.ue() + 4;
  if (poc_lsb_bits > 16) return bitstream();
  b.skip(1);  // sps_sub_layer_ordering_info_present_flag
  for (int i = 0; i < 3; ++i) b.ue();
  for (int i = 0; i < 6; ++i) b.ue();  // block and transform sizes

  // The second flag is in the stream only if the first is set, so the short-circuit is needed to
  // stay aligned.
  if (b.flag() && b.flag()) skip_scaling_list_data(b);
  b.skip(2);       // amp_enabled_flag, sample_adaptive_offset_enabled_flag
  if (b.flag()) {  // pcm_enabled_flag
    b.skip(8);
    b.ue();
    b.ue();
    b.skip(1);
  }

  uint32_t sets = b.ue();
  if (sets > 64) return bitstream();
  if (!read_short_term_sets(b, sets)) return bitstream();
  if (b.flag()) {  // long_term_ref_pics_present_flag
    uint32_t n = b.ue();
    if (n > 32) return bitstream();
    for (uint32_t i = 0; i < n; ++i) {
      b.skip(static_cast<int>(poc_lsb_bits));
      b.skip(1);
    }
  }
  b.skip(2);                          // sps_temporal_mvp_enabled_flag, strong_intra_smoothing
  if (!b.flag()) return bitstream();  // vui_parameters_present_flag

  if (b.flag()) {  // aspect_ratio_info_present_flag
    // The value 255 announces an explicit ratio, two 16-bit numbers, which must be passed over.
    if (b.read(8) == 255) b.skip(32);
  }
  if (b.flag()) b.skip(1);            // overscan
  if (!b.flag()) return bitstream();  // video_signal_type_present_flag
  b.skip(3);                          // video_format
  if (b.flag()) return bitstream();   // full range is refused
  if (!b.flag()) return bitstream();  // colour_description_present_flag
  uint32_t primaries = b.read(8);
  uint32_t transfer = b.read(8);
  uint32_t matrix = b.read(8);
  // A truncated SPS can get this far on zero reads, so bad() is tested before the result is
  // returned.
  if (b.bad() || primaries != 9 || transfer != 16 || matrix != 9) return bitstream();
  return c;
}

Result<Configuration> validate(ByteView data, int width, int height, bool key) {
  CADREM_ASSIGN(std::vector<ByteView> list, units(data));
  Configuration config;
  bool slice = false, idr = false;
  for (ByteView unit : list) {
    int type = (unit[0] >> 1) & 0x3f;
    switch (type) {
      case 0:
      case 1:
        slice = true;
        break;
      case 19:
      case 20:
        slice = true;
        idr = true;
        break;
      case 32:
        if (unit.size() > kMaxParameterSetBytes) return bitstream();
        config.vps.assign(unit.begin(), unit.end());
        break;
      case 33: {
        CADREM_ASSIGN(Configuration parsed, parse_sps(unit));
        if (parsed.width != width || parsed.height != height) return bitstream();
        // The assignment below replaces the whole config, so a VPS or PPS seen before the SPS is
        // moved across first. A repeated parameter set replaces the earlier one.
        parsed.vps = std::move(config.vps);
        parsed.pps = std::move(config.pps);
        parsed.sps.assign(unit.begin(), unit.end());
        config = std::move(parsed);
        break;
      }
      case 34:
        if (unit.size() > kMaxParameterSetBytes) return bitstream();
        config.pps.assign(unit.begin(), unit.end());
        break;
      case 35:
      case 38:
      case 39:
      case 40:
        break;
      default:
        return bitstream();
    }
  }
  // The caller's key flag must agree with the presence of an IDR slice in both directions;
  // parameter sets alone are not an access unit.
  if (!slice || key != idr) return bitstream();
  if (key && (config.vps.empty() || config.sps.empty() || config.pps.empty())) return bitstream();
  return config;
}

}  // namespace cadrem::hdrvideo
