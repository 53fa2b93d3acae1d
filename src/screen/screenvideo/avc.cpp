/*
 * Checks an H.264 access unit by its structure, without decoding a picture. validate_avc() walks
 * from start code to start code, checks each unit's header byte and notes which types occur. An
 * SPS also goes through avc_size(), whose result must equal the frame's size. What was noted is
 * judged after the last unit, so the order of the units is not checked.
 */
#include "screen/screenvideo/avc.h"

#include "screen/hdrvideo/bits.h"

namespace cadrem::screenvideo {
namespace {

using AvcBits = hdrvideo::Bits;

// Returns data.size() when there is none, which the caller uses as the end of the last unit.
// Adding 3 to i, not subtracting it from the size, keeps data shorter than three bytes from
// wrapping around.
size_t find_start_code(ByteView data, size_t from) {
  for (size_t i = from; i + 3 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  }
  return data.size();
}

}  // namespace

// The ue() fields vary in length, so even those of no interest must be consumed in order to reach
// the size. b.bad() is tested once, after the last field.
std::optional<std::pair<int, int>> avc_size(ByteView nal) {
  if (nal.size() < 5 || nal.size() > 4096) return std::nullopt;
  Bytes rbsp = hdrvideo::unescape(nal, 1);
  AvcBits b(rbsp);
  uint32_t profile = b.read(8);
  b.skip(16);  // constraint flags, level_idc
  b.ue();      // seq_parameter_set_id
  if (profile == 100) {
    if (b.ue() != 1) return std::nullopt;                 // chroma_format_idc 4:2:0
    if (b.ue() != 0 || b.ue() != 0) return std::nullopt;  // 8-bit luma and chroma
    b.skip(1);                                            // qpprime_y_zero_transform_bypass
    if (b.flag()) return std::nullopt;                    // seq_scaling_matrix_present_flag
  } else if (profile != 66 && profile != 77) {
    return std::nullopt;
  }
  if (b.ue() > 12) return std::nullopt;  // log2_max_frame_num_minus4
  uint32_t poc_type = b.ue();
  // Type 0 has one more field here and type 2 has none. Type 1 would bring a list of offsets and
  // is refused.
  if (poc_type == 0) {
    if (b.ue() > 12) return std::nullopt;  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type != 2) {
    return std::nullopt;
  }
  if (b.ue() > 16) return std::nullopt;  // max_num_ref_frames
  b.skip(1);                             // gaps_in_frame_num_value_allowed_flag
  int64_t width_mbs = int64_t{b.ue()} + 1;
  int64_t height_units = int64_t{b.ue()} + 1;
  if (width_mbs > 480 || height_units > 480) return std::nullopt;
  if (!b.flag()) return std::nullopt;  // frame_mbs_only_flag: progressive only
  b.skip(1);                           // direct_8x8_inference_flag
  int64_t left = 0, right = 0, top = 0, bottom = 0;
  if (b.flag()) {
    left = b.ue(), right = b.ue(), top = b.ue(), bottom = b.ue();
    if (left > 3840 || right > 3840 || top > 3840 || bottom > 3840) return std::nullopt;
  }
  // With 4:2:0 progressive video a crop offset counts two luma samples: 68 units of 16 lines with
  // a bottom crop of 4 give 1088 - 8 = 1080. Crops larger than the picture go negative and fail
  // the test below.
  int64_t width = width_mbs * 16 - 2 * (left + right);
  int64_t height = height_units * 16 - 2 * (top + bottom);
  if (b.bad() || width < 1 || height < 1 || width * height > kMaxPixels) return std::nullopt;
  return std::pair<int, int>(static_cast<int>(width), static_cast<int>(height));
}

Status validate_avc(const Frame& f) {
  ByteView data = f.data;
  size_t sc = find_start_code(data, 0);
  // The stream begins with a start code, or with the zero byte of a four-byte one.
  if (!(sc == 0 || (sc == 1 && data[0] == 0))) return fail(kErrProtocol);
  bool slice = false, idr = false, sps = false, pps = false;
  size_t count = 0;
  while (sc < data.size()) {
    size_t begin = sc + 3;
    size_t next = find_start_code(data, begin);
    // Refuses two adjacent start codes and a start code at the very end, so unit[0] below exists.
    if (next == begin || begin >= data.size()) return fail(kErrProtocol);
    ByteView unit = data.subspan(begin, next - begin);
    if (++count > kMaxAvcUnits) return fail(kErrProtocol);
    if (unit[0] & 0x80) return fail(kErrProtocol);
    // Types 6, 9 and 12 are SEI, access unit delimiter and filler, which are allowed but prove
    // nothing. Types not listed, such as data partitions, are refused.
    switch (unit[0] & 0x1f) {
      case 1:
        slice = true;
        break;
      case 5:
        slice = idr = true;
        break;
      case 6:
      case 9:
      case 12:
        break;
      case 7: {
        auto size = avc_size(unit);
        if (!size || size->first != f.width || size->second != f.height) return fail(kErrProtocol);
        sps = true;
        break;
      }
      case 8:
        pps = true;
        break;
      default:
        return fail(kErrProtocol);
    }
    sc = next;
  }
  if (!slice || f.key != idr || (f.key && !(sps && pps))) return fail(kErrProtocol);
  return ok();
}

}  // namespace cadrem::screenvideo
