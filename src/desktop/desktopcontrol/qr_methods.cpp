// Invitations as QR images: a connection's invitation as images or a saved file, and the way
// back from a picture file, a camera frame or the texts of scanned frames.
#include "desktop/desktopcontrol/qr_methods.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/json.h"
#include "desktop/desktopcontrol/connection_methods.h"
#include "desktop/desktopcontrol/method_arguments.h"
#include "desktop/desktopcontrol/service.h"
#include "pairing/pairingcode/pairingcode.h"
#include "platform/files/directory.h"

namespace cadrem::desktopcontrol {

// Bounds the whole data URL, prefix included, before anything is decoded. Base64 turns 3 bytes
// into 4 characters, so the JPEG itself can be about 2.25 MiB at most.
inline constexpr size_t kMaxCameraFrame = 3'145'728;
inline constexpr std::string_view kJpegFramePrefix = "data:image/jpeg;base64,";
// One byte over the codec's limit, so that it can tell a file that is too large.
inline constexpr size_t kMaxPictureRead = pairingcode::kMaxImageData + 1;

namespace {

// Both reads are those of ConnectionState and AutomaticConnectionState, each behind the gate as
// those rows are, the second with its log row; a pairing the manager does not know is none.
Result<std::string> invitation_text(QrContext& c, const std::string& id) {
  CADREM_TRY(c.gate.require_startup_access());
  CADREM_ASSIGN(desktopconnection::Snapshot state, connection_state(c.connections, id));
  std::optional<desktoppairing::Snapshot> pairing;
  // The gate is asked a second time because it may close after the first read. That, like a failed
  // pairing read, is no error here: the text then comes from the connection snapshot alone.
  if (c.gate.require_startup_access()) {
    if (auto p = automatic_connection_state(c.connections, id)) pairing = std::move(*p);
  }
  return invitation_from(state, pairing);
}

Status write_new_file(const std::string& path, ByteView data) {
  // O_EXCL makes an existing name fail with kExists, even when the save dialog let the user pick
  // it, so nothing is ever overwritten. Mode 0600 keeps the invitation readable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return fail(platform::kExists);
    return std::unexpected(platform::errno_error("create", errno));
  }
  Status st = platform::write_all(fd, data);
  // The descriptor is closed whatever the write gave, but a close error counts only if the write
  // succeeded, so the first error is the one returned.
  if (::close(fd) != 0 && st) st = std::unexpected(platform::errno_error("close", errno));
  // The file is ours and new: a half-written one would only mislead.
  if (!st) ignore_result(::unlink(path.c_str()), "the write's error is the one to report");
  return st;
}

struct ImageList {
  std::vector<std::string> items;
};
void write_json(json::Writer& w, const ImageList& l) {
  w.begin_array();
  for (const auto& s : l.items) w.string(s);
  w.end_array();
}

// ---- bound methods ----

Result<ImageList> PairingQR(QrContext& c, std::string id) {
  CADREM_ASSIGN(std::string text, invitation_text(c, id));
  CADREM_ASSIGN(auto frames, pairingcode::encode_frames(text));
  return ImageList{std::move(frames)};
}

Status SavePairingQR(QrContext& c, std::string id) {
  // Asked before the invitation is read, so a run without a window or save dialog reports that
  // first. save_invitation_qr repeats the check for its other callers.
  if (!c.window.window_context() || !c.config.save_file) return fail(kWindowUnavailable);
  CADREM_ASSIGN(std::string text, invitation_text(c, id));
  return save_invitation_qr(c.window, c.config, text);
}

Result<std::string> ReadPairingQR(QrContext& c) {
  std::optional<Context> window = c.window.window_context();
  if (!window || !c.config.open_file) return fail(kWindowUnavailable);
  CADREM_ASSIGN(std::string path,
                c.config.open_file(*window, FileDialog{"Cadrem — QR", "", "PNG / JPEG / QR ZIP",
                                                       "*.png;*.jpg;*.jpeg;*.zip"}));
  // An empty path is a cancelled dialog: the reply is an empty text, not an error.
  if (path.empty()) return std::string();
  CADREM_ASSIGN(Bytes data, platform::read_file_prefix(path, kMaxPictureRead));
  return pairingcode::decode(data);
}

Result<std::string> DecodePairingFrame(std::string url) {
  // A wrong prefix gives the same kImageSize code as an oversized frame. Only JPEG data URLs pass;
  // a PNG one is refused here.
  if (url.size() > kMaxCameraFrame || !url.starts_with(kJpegFramePrefix)) {
    return fail(pairingcode::kImageSize);
  }
  auto image = base64_decode(std::string_view(url).substr(kJpegFramePrefix.size()));
  if (!image) return fail(pairingcode::kImageDecodeFailed, "base64");
  return pairingcode::decode_frame(*image);
}

// Keeps nothing between calls: the caller hands over the texts to be joined together in one list.
Result<std::string> JoinPairingFrames(TextList texts) {
  return pairingcode::join_frames(texts.items);
}

}  // namespace

Result<std::string> invitation_from(const desktopconnection::Snapshot& connection,
                                    const std::optional<desktoppairing::Snapshot>& pairing) {
  std::string text = connection.invitation;
  // A known pairing's link replaces the connection's invitation, even by an empty text. With
  // invitation "A", link "" and answer "B" the result is "B", not "A"; without a pairing it is
  // "A".
  if (pairing) text = pairing->pairing.link;
  if (text.empty()) text = connection.answer;
  return text;
}

Status save_invitation_qr(AppWindow& app, const ServiceConfig& config, std::string_view text) {
  std::optional<Context> window = app.window_context();
  if (!window || !config.save_file) return fail(kWindowUnavailable);
  // The bundle is the default content and is replaced below when a single image is enough. If it
  // cannot be made the call ends here, before the user is asked for a name.
  CADREM_ASSIGN(Bytes data, pairingcode::bundle(text));
  FileDialog dialog{"", "cadrem-qr.zip", "QR", "*.zip"};
  auto frames = pairingcode::encode_frames(text);
  // One frame that is a data URL is saved as a plain picture: the text after the prefix is decoded
  // back to the image's bytes. Two or more frames, or a failed encoding, leave the zip in place.
  if (frames && frames->size() == 1 && frames->front().starts_with(pairingcode::kDataUrlPrefix)) {
    auto png =
        base64_decode(std::string_view(frames->front()).substr(pairingcode::kDataUrlPrefix.size()));
    if (!png) return fail(pairingcode::kImageDecodeFailed, "base64");
    data = std::move(*png);
    dialog = FileDialog{"", "cadrem-invitation.png", "QR", "*.png"};
  }
  CADREM_ASSIGN(std::string path, config.save_file(*window, dialog));
  if (path.empty()) return ok();
  return write_new_file(path, data);
}

void register_qr_methods(MethodTable& t, QrContext& c) {
  // Rows with kRequiresAccess rely on call() to test the gate, as their handlers do not. PairingQR
  // and SavePairingQR go without the flag because invitation_text tests it for them.
  t.add(method("DecodePairingFrame", &DecodePairingFrame, kRequiresAccess));
  t.add(method("JoinPairingFrames", &JoinPairingFrames, kRequiresAccess));
  t.add(method("PairingQR", &PairingQR, c));
  t.add(method("ReadPairingQR", &ReadPairingQR, c, kRequiresAccess));
  t.add(method("SavePairingQR", &SavePairingQR, c));
}

}  // namespace cadrem::desktopcontrol
