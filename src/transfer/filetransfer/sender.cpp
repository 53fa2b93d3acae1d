/*
 * Streams one source file to a receiver under a sliding window of unacknowledged frames, then
 * settles the end with a digest and a completion handshake. The entry function checks its
 * arguments, and the sender class opens the source, hashes the resumed prefix, streams the rest
 * and finishes. These steps share one file descriptor and one running SHA-256, so their order is
 * fixed: hashing the prefix leaves both exactly where the first chunk continues. A failed run is
 * passed on for an abort notice unless the receiver already has the file.
 */
#include "transfer/filetransfer/sender.h"

#include <vector>

#include "core/encoding.h"
#include "crypto/crypto.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/frame.h"
#include "transfer/filetransfer/frame_io.h"
#include "transfer/filetransfer/source.h"

namespace cadrem::filetransfer {
namespace {

// Compares down to the nanosecond, so a second write within the same second can still show.
bool same_mtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reads exactly buf.size() bytes; the file ending first means it changed.
Status read_exact(int fd, std::span<uint8_t> buf) {
  // One read may return fewer bytes than asked for, so the loop continues behind what it already
  // has.
  size_t got = 0;
  while (got < buf.size()) {
    CADREM_ASSIGN(size_t n, fs::read_some(fd, buf.subspan(got)));
    if (n == 0) return fail(kErrSourceChanged);
    got += n;
  }
  return ok();
}

// Serves one transfer. It keeps references to the context, transport, offer and callbacks, which
// must outlive it, and needs a window of at least 1 because the ring positions are taken modulo
// the window.
class WindowSender {
 public:
  WindowSender(const Context& ctx, FrameTransport& transport, const Offer& offer,
               const ProgressFn& report, const PhaseFn& phase, size_t window)
      : ctx_(ctx),
        transport_(transport),
        offer_(offer),
        report_(report),
        phase_(phase),
        window_(window),
        pending_(window) {}

  Status run(std::string_view source_path, uint64_t resume_offset, std::string_view prefix_digest) {
    CADREM_ASSIGN(SourceFile src, regular_file(source_path));
    if (fs::base_of(src.path) != offer_.name ||
        static_cast<uint64_t>(src.info.st_size) != offer_.size) {
      return fail(kErrSourceChanged);
    }
    // Borrowed: src owns the descriptor and stays alive in run() until finish() has returned.
    fd_ = src.fd.get();
    if (resume_offset > offer_.size) return fail(kErrOffsetInvalid);
    // With both at the resume offset, an ack below the resumed prefix is refused as going back. An
    // offset equal to the size is valid and leaves no data frames to send.
    sent_ = acknowledged_ = resume_offset;

    if (resume_offset > 0) CADREM_TRY(check_prefix(resume_offset, prefix_digest));
    if (phase_) {
      Progress ready;
      ready.phase = kPhaseSourceReady;
      ready.bytes = resume_offset;
      ready.total = offer_.size;
      CADREM_TRY(phase_(ready));
    }

    auto id = hex_decode(offer_.transfer_id);
    if (!id) return fail(kErrFrameInvalid);
    id_ = SecretBytes(*id);
    // Each chunk is read straight into the frame buffer, behind the room for its header.
    frame_ = SecretBytes(kFrameHeaderSize + offer_.chunk_bytes);
    report_phase(kPhaseSending, resume_offset, {});

    DirectFrameReading direct(transport_);
    CADREM_TRY(stream());
    return finish(src);
  }

 private:
  Status check_prefix(uint64_t resume_offset, std::string_view prefix_digest) {
    // The first phase error is remembered while hashing goes on, and the phase function is not
    // called again. That error is returned ahead of a read error or a digest mismatch.
    std::optional<Error> phase_err;
    ContextFileReader reader(ctx_, fd_);
    SecretBytes buf(kHashBufferSize);
    uint64_t left = resume_offset;
    std::optional<Error> read_err;
    while (left > 0) {
      // Never reads past the prefix, since send_chunk() reads on from the position left here.
      size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
      auto n = reader.read(buf.span().subspan(0, want));
      if (!n) {
        read_err = n.error();
        break;
      }
      // A file that ends early leaves left above 0, which is refused below like a wrong digest.
      if (*n == 0) break;
      // The streamed chunks continue this same hash, so finish() has the digest of the whole file
      // although only the rest was sent.
      sha_.update(ByteView(buf.data(), *n));
      left -= *n;
      if (phase_ && !phase_err) {
        Progress p;
        p.phase = kPhaseVerifying;
        p.bytes = reader.bytes_read();
        p.total = offer_.size;
        if (auto r = phase_(p); !r) phase_err = r.error();
      }
      report_phase(kPhaseVerifying, reader.bytes_read(), {});
    }
    if (phase_err) return std::unexpected(*phase_err);
    if (read_err) return std::unexpected(*read_err);
    // The receiver writes its digest in lower case; anything else is not its prefix.
    if (left > 0 || hex_encode(sha_.sum()) != prefix_digest) return fail(kErrCheckpointInvalid);
    return ok();
  }

  // Fills the window, then waits for one control frame, and returns only when every data frame is
  // acknowledged. With a window of 32 and chunks of 100, 3200 bytes go out first; an ack of 600
  // then frees six places.
  Status stream() {
    while (sent_ < offer_.size || count_ > 0) {
      while (sent_ < offer_.size && count_ < window_) CADREM_TRY(send_chunk());
      if (count_ == 0) break;
      CADREM_ASSIGN(WireFrame f, receive_control_frame(ctx_, transport_, offer_));
      if (f.kind == kFrameAbort) return std::unexpected(peer_cancel_error(f));
      if (f.kind != kFrameAck) return fail(kErrFrameInvalid);
      uint64_t a = f.offset;
      // An ack equal to the last one passes as a harmless repeat.
      if (a < acknowledged_ || a > sent_ || a > offer_.size) return fail(kErrOffsetInvalid);
      // Drops every frame the ack covers. With ends at 100 and 200 pending, an ack of 150 removes
      // only the first, leaving acknowledged_ at 100, and the check below refuses it.
      while (count_ > 0 && pending_[head_] <= a) {
        acknowledged_ = pending_[head_];
        head_ = (head_ + 1) % window_;
        --count_;
      }
      // An ack must end exactly on a frame (it may cover several).
      if (a != acknowledged_) return fail(kErrOffsetInvalid);
    }
    return ok();
  }

  // The caller makes sure that a place in the window is free and bytes are left. Only the last
  // chunk can be short: 250 bytes in chunks of 100 go out as 100, 100 and 50.
  Status send_chunk() {
    uint64_t left = offer_.size - sent_;
    const size_t chunk = offer_.chunk_bytes;
    size_t n = left < chunk ? static_cast<size_t>(left) : chunk;
    std::span<uint8_t> bytes = frame_.span().subspan(kFrameHeaderSize, n);
    CADREM_TRY(read_exact(fd_, bytes));
    sha_.update(bytes);
    CADREM_TRY(encode_data_frame_in_place(frame_.span(), id_.view(), sent_, n));
    CADREM_TRY(send_file_frame(ctx_, transport_, frame_.view().first(kFrameHeaderSize + n)));
    // The first free place after the newest entry: with head_ 30, count_ 5 and a window of 32 it
    // is 35 modulo 32, so 3.
    pending_[(head_ + count_) % window_] = sent_ + n;
    sent_ += n;
    ++count_;
    report_phase(kPhaseSending, sent_, {});
    return ok();
  }

  Status finish(const SourceFile& src) {
    crypto::Digest256 digest = sha_.finish();
    // The offer's hex may be in either case, unlike the prefix digest, which is compared exactly.
    if (!equal_fold(hex_encode(digest), offer_.sha256)) return fail(kErrDigestMismatch);
    // Even with a matching digest, a source whose size or modification time differs from when it
    // was opened is refused, before the end frame goes out.
    CADREM_ASSIGN(struct stat now, fs::fstat_fd(fd_));
    if (now.st_size < 0 || static_cast<uint64_t>(now.st_size) != offer_.size ||
        !same_mtime(now, src.info)) {
      return fail(kErrSourceChanged);
    }
    CADREM_TRY(encode_data_frame_with_id(frame_, kFrameEnd, id_.view(), offer_.size, {},
                                         ByteView(digest.data(), digest.size())));
    CADREM_TRY(send_file_frame(ctx_, transport_, frame_.view()));
    while (true) {
      CADREM_ASSIGN(WireFrame f, receive_control_frame(ctx_, transport_, offer_));
      switch (f.kind) {
        case kFrameAbort:
          return std::unexpected(peer_cancel_error(f));
        case kFrameAck:
          if (f.offset > offer_.size) return fail(kErrOffsetInvalid);
          continue;  // late acks of frames already accounted for
        case kFrameComplete: {
          if (f.offset != offer_.size) return fail(kErrOffsetInvalid);
          // The complete frame means the receiver has committed, so a failure here is still
          // reported as the complete phase, with the error attached.
          if (!send_complete_ack_frame(ctx_, transport_, offer_, offer_.size)) {
            report_phase(kPhaseComplete, offer_.size, kErrPeerUnconfirmed);
            return fail(kErrPeerUnconfirmed);
          }
          report_phase(kPhaseComplete, offer_.size, {});
          return ok();
        }
        default:
          return fail(kErrFrameInvalid);
      }
    }
  }

  // Leaves id, name and total unset; the wrapper from resume_reporter() fills them in.
  void report_phase(std::string_view phase, uint64_t bytes, std::string_view error) {
    if (!report_) return;
    Progress p;
    p.phase = std::string(phase);
    p.bytes = bytes;
    p.error = std::string(error);
    report_(p);
  }

  const Context& ctx_;
  FrameTransport& transport_;
  const Offer& offer_;
  const ProgressFn& report_;
  const PhaseFn& phase_;
  const size_t window_;
  int fd_ = -1;
  crypto::Sha256 sha_;
  // acknowledged_ <= sent_ <= offer_.size holds throughout.
  uint64_t sent_ = 0, acknowledged_ = 0;
  std::vector<uint64_t> pending_;  // end offsets of unacknowledged frames, oldest at head_
  size_t head_ = 0, count_ = 0;
  SecretBytes id_, frame_;
};

}  // namespace

// The returned function holds copies of the report function and the offer's fields, so it does not
// depend on the offer's lifetime. A null report stays null, which lets report_phase() skip the
// work.
ProgressFn resume_reporter(const ProgressFn& report, const Offer& offer, uint64_t resumed) {
  if (!report) return nullptr;
  return [report, id = offer.transfer_id, name = offer.name, total = offer.size,
          resumed](const Progress& in) {
    Progress p = in;
    p.transfer_id = id;
    p.name = name;
    p.total = total;
    p.resumed_bytes = resumed;
    report(p);
  };
}

Status send_with_window_progress(const Context& ctx, FrameTransport& transport,
                                 std::string_view source_path, const Offer& offer,
                                 uint64_t resume_offset, std::string_view prefix_digest,
                                 const ProgressFn& report, const PhaseFn& phase, int window,
                                 const SteadyClock& clock) {
  // This and the offer check return directly, so the peer gets no abort for a faulty call.
  if (window < 1 || window > kSendWindow) return fail(kErrStateInvalid);
  CADREM_TRY(validate_offer(offer));
  // Has to be a named local, because the sender keeps only a reference to it.
  ProgressFn wrapped = resume_reporter(report, offer, resume_offset);
  WindowSender sender(ctx, transport, offer, wrapped, phase, static_cast<size_t>(window));
  auto r = sender.run(source_path, resume_offset, prefix_digest);
  // The receiver already holds the committed file: an unconfirmed end is not a failure to tell.
  if (!r && !r.error().is(kErrPeerUnconfirmed)) {
    notify_transfer_failure(ctx, transport, offer, r.error(), clock);
  }
  return r;
}

}  // namespace cadrem::filetransfer
