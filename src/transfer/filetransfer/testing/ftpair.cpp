/*
 * Runs one whole file transfer inside a process and records what crossed the link. The sender gets
 * a thread of its own and the receiver runs on the caller's, joined by two in-memory carriers
 * whose taps count, drop or alter messages. The checkpoint is opened first, because its offset and
 * prefix digest tell the sender where to start. Taps and progress callbacks fill one shared result
 * under one mutex, and it is returned only after the sender thread has been joined.
 */
#include "transfer/filetransfer/testing/ftpair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/testing_carriers.h"
#include "peer/payload/mem_transport.h"
#include "transfer/filetransfer/channel_transport.h"
#include "transfer/filetransfer/checkpoint.h"
#include "transfer/filetransfer/receiver.h"
#include "transfer/filetransfer/sender.h"
#include "transfer/filetransfer/source.h"

namespace cadrem::filetransfer::testing {
namespace {

using cadrem::testing::MemoryCarrier;

MemoryCarrier::Pair channel_pair() {
  cadrem::testing::MemoryCarrierOptions o;
  o.record_sent = false;  // a large file would be kept twice
  return payload::testing::mem_channel_pair(o);
}

struct DataHeader {
  uint8_t kind;
  uint64_t offset;
  uint32_t length;
};

// The size check has to come first, since the reads below are dereferenced unchecked. A message
// that is too short or starts with another byte gives nullopt, and the taps then pass it on
// uncounted while the link is up.
std::optional<DataHeader> header(const Bytes& m) {
  if (m.size() < kFrameHeaderSize || m[0] != kFrameMagic) return std::nullopt;
  ByteReader r(m);
  (void)r.take(2);
  DataHeader h{*r.u8(), 0, 0};
  (void)r.take(16);
  h.offset = *r.u64();
  h.length = *r.u32();
  return h;
}

}  // namespace

TempHome::TempHome() {
  // Copied before setenv, which may invalidate the pointer. An unset HOME leaves old_home_ without
  // a value, so the destructor unsets it again instead of setting it to an empty string.
  if (const char* old = std::getenv("HOME")) old_home_ = old;
  ::setenv("HOME", root().c_str(), 1);
}

TempHome::~TempHome() {
  if (old_home_)
    ::setenv("HOME", old_home_->c_str(), 1);
  else
    ::unsetenv("HOME");
}

void write_pattern(const std::string& path, uint64_t size, uint32_t seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  uint32_t x = seed * 2654435761u + 1;
  uint64_t left = size;
  while (left > 0) {
    // A size of 2.5 MiB is written as two full blocks and one of 524,288 bytes; size 0 skips the
    // loop and leaves an empty file.
    size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
    for (size_t i = 0; i < n; ++i) {
      x = x * 1103515245u + 12345u;
      // The top byte is used because the low bits of such a generator modulo 2^32 repeat after
      // short cycles.
      block[i] = static_cast<char>(x >> 24);
    }
    f.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that cannot be opened sets ec and yields no entries, so a missing folder looks like
  // an empty one.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<Offer> prepare(const std::string& source) {
  return prepare_context(Context::background(), source, nullptr);
}

Result<FtPairResult> run_ftpair(const Context& ctx, const std::string& source,
                                const std::string& target, Offer offer,
                                const FtPairOptions& options) {
  offer.chunk_bytes = options.chunk_bytes;
  FtPairResult out;
  auto [a, b] = channel_pair();

  std::mutex mu;
  std::atomic<bool> cut{false};
  MemoryCarrier* sender_end = a.get();
  a->set_tap([&, sender_end](Bytes m) -> std::optional<Bytes> {
    if (cut.load()) return std::nullopt;
    auto h = header(m);
    if (h && h->kind == kFrameCompleteAck && options.drop_complete_ack) return std::nullopt;
    if (h && h->kind == kFrameData) {
      std::lock_guard lock(mu);
      // Counts the bytes of this run, not file offsets. With a mark of 1000 and frames of 400
      // bytes, two frames pass and the third (800 + 400) is lost, leaving data_bytes at 800.
      if (out.data_bytes + h->length >= options.cut_after) {
        cut.store(true);
        (void)sender_end->close();  // the link drops; the test reads the outcome
        return std::nullopt;
      }
      ++out.data_frames;
      out.data_bytes += h->length;
      // For offset 1000 and a frame starting at 0, the lowest bit of payload byte 1000 flips; the
      // header stays as it was.
      if (options.tamper_at >= h->offset && options.tamper_at < h->offset + h->length) {
        m[kFrameHeaderSize + (options.tamper_at - h->offset)] ^= 0x01;
      }
    }
    if (options.on_receiver_message) options.on_receiver_message(m);
    return m;
  });
  b->set_tap([&](Bytes m) -> std::optional<Bytes> {
    if (auto h = header(m); h && h->kind == kFrameAck) {
      std::lock_guard lock(mu);
      ++out.acks;
    }
    return m;
  });
  ChannelTransport sender_transport(a);
  ChannelTransport receiver_transport(b);

  // These steps may return early, so they come before the thread starts: destroying a joinable
  // std::thread on the way out would end the program.
  CADREM_ASSIGN(std::string abs, target_path(target));
  CADREM_ASSIGN(TargetLease lease, acquire_target_lease(abs));
  CADREM_ASSIGN(auto checkpoint, open_checkpoint(ctx, abs, nullptr, offer));
  out.resume_offset = checkpoint->state().offset;
  const std::string prefix = checkpoint->state().prefix_sha256;
  if (options.on_resume) options.on_resume(out.resume_offset, prefix);

  Offer receiver_offer = offer;
  receiver_offer.cumulative_ack = options.cumulative_ack;
  receiver_offer.prefix_phase = false;

  std::thread sender([&] {
    ProgressFn report = [&](const Progress& p) {
      std::lock_guard lock(mu);
      if (options.keep_progress) out.sender_progress.push_back(p);
    };
    out.sent = send_with_window_progress(ctx, sender_transport, source, offer, out.resume_offset,
                                         prefix, report, nullptr, kSendWindow, real_steady_clock());
  });

  bool created = false;
  ReceiveHooks hooks;
  hooks.report = [&](const Progress& p) {
    // The flag is set before the attempt, so the file is tried only once, and O_EXCL leaves an
    // already existing target untouched.
    if (!created && p.bytes >= options.create_target_at && p.phase == kPhaseReceiving) {
      created = true;
      int fd = ::open(abs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) {
        (void)!::write(fd, "other", 5);
        ::close(fd);
      }
    }
    std::lock_guard lock(mu);
    if (options.keep_progress) out.receiver_progress.push_back(p);
  };
  std::shared_ptr<ReceiveFile> file = checkpoint->file();
  // Ignores the requested path and hands back the checkpoint's own open file, so received bytes
  // land in the file the checkpoint describes.
  CreateFileFn create = [file](const std::string&) -> Result<std::shared_ptr<ReceiveFile>> {
    return file;
  };
  out.received =
      receive_with_state_and_prefix_phase(ctx, receiver_transport, receiver_offer, abs, create,
                                          checkpoint.get(), hooks, real_steady_clock());
  // What the receiver sent is already queued for the sender; closing ends whatever it waits for.
  (void)receiver_transport.close();
  // The thread writes out.sent and uses locals by reference, so it must end before the result is
  // returned.
  sender.join();
  (void)sender_transport.close();
  lease.release();
  return out;
}

}  // namespace cadrem::filetransfer::testing
