// An invitation text as QR codes: one code for up to 1600 bytes, otherwise frames of 1024-byte
// pieces named by the whole value's SHA-256, their index and their count; PNG data URLs and a
// zip bundle of them; and the way back from images, bundles or frames in any order.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace cadrem::pairingcode {

inline constexpr std::string_view kQrCapacity = "PAIRING_QR_CAPACITY";
inline constexpr std::string_view kImageSize = "PAIRING_IMAGE_SIZE";
inline constexpr std::string_view kImageDimensions = "PAIRING_IMAGE_DIMENSIONS";
inline constexpr std::string_view kQrContent = "PAIRING_QR_CONTENT";
inline constexpr std::string_view kFrameCount = "PAIRING_FRAME_COUNT";
inline constexpr std::string_view kFrameInvalid = "PAIRING_FRAME_INVALID";
inline constexpr std::string_view kFrameMixed = "PAIRING_FRAME_MIXED";
inline constexpr std::string_view kFrameConflict = "PAIRING_FRAME_CONFLICT";
inline constexpr std::string_view kFramesIncomplete = "PAIRING_FRAMES_INCOMPLETE";
inline constexpr std::string_view kFrameChecksum = "PAIRING_FRAME_CHECKSUM";

// Errors of the image, QR and zip libraries.
inline constexpr std::string_view kImageUnknownFormat = "IMAGE_UNKNOWN_FORMAT";
inline constexpr std::string_view kImageDecodeFailed = "IMAGE_DECODE_FAILED";
inline constexpr std::string_view kImageEncodeFailed = "IMAGE_ENCODE_FAILED";
inline constexpr std::string_view kQrEncodeFailed = "QR_ENCODE_FAILED";
inline constexpr std::string_view kQrNotFound = "QR_NOT_FOUND";
inline constexpr std::string_view kZipFailed = "ZIP_FAILED";

inline constexpr std::string_view kFramePrefix = "cadrem-qr-part-v1.";
inline constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";
inline constexpr size_t kMaxValue = 65536;
inline constexpr size_t kMaxUnframed = 1600;
inline constexpr size_t kPieceSize = 1024;
inline constexpr size_t kMaxFrames = 64;
inline constexpr size_t kMaxImageData = 8388608;
inline constexpr int kMaxImageSide = 8192;
inline constexpr long kMaxImagePixels = 16000000;
inline constexpr size_t kMaxZipEntry = 1048576;
inline constexpr int kSymbolSize = 512;  // requested rendering, pixels

// PNG data URLs, one per code, in index order.
Result<std::vector<std::string>> encode_frames(std::string_view value);
// The zip package of those codes: "qr-01.png", "qr-02.png", ... (Deflate).
Result<Bytes> bundle(std::string_view value);
// The text of the QR code in one PNG or JPEG image.
Result<std::string> decode_frame(ByteView image);
// The value joined from the codes of 1 to 64 images, in list order.
Result<std::string> decode_images(std::span<const ByteView> images);
// The value joined from 1 to 64 QR texts, in any order and with repeats.
Result<std::string> join_frames(std::span<const std::string> texts);
// One image file, or a zip of images.
Result<std::string> decode(ByteView data);

}  // namespace cadrem::pairingcode
