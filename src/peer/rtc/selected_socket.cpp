#include "peer/rtc/selected_socket.h"

#include <netinet/udp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/ignore.h"
#include "core/thread_annotations.h"

namespace cadrem::rtc::detail {
namespace {

void set_coalescing(int fd, bool on) {
  const int v = on ? 1 : 0;
  ignore_result(setsockopt(fd, IPPROTO_UDP, UDP_GRO, &v, sizeof v),
                "a kernel without it hands every datagram alone, which is slower but whole");
}

}  // namespace

void SelectedSocket::use(int fd, const sockaddr_storage& to, socklen_t to_len) {
  // libnice reads and checks coalesced datagrams as it reads single ones, keeping its STUN
  // traffic, and the DTLS transport takes them apart at their record boundaries; a kernel
  // without UDP GRO refuses the option and each datagram is read alone.
  if (fd >= 0) set_coalescing(fd, true);
  int old = -1;
  {
    MutexLock lock(mu_);
    resumes_ns_ = 0;
    old = fd_;
    fd_ = fd;
    to_ = to;
    to_len_ = to_len;
    gso_ = true;
  }
  close_socket(old, fd);
}

void SelectedSocket::drop() {
  int old = -1;
  {
    MutexLock lock(mu_);
    old = std::exchange(fd_, -1);
  }
  close_socket(old, -1);
}

void SelectedSocket::close_socket(int fd, int now_used) {
  if (fd < 0) return;
  // libnice goes on reading that socket (for other pairs, or a relay's server), one datagram at
  // a time, unless the new pair's socket is the same one.
  struct stat a {
  }, b{};
  const bool same = now_used >= 0 && fstat(fd, &a) == 0 && fstat(now_used, &b) == 0 &&
                    a.st_ino == b.st_ino && a.st_dev == b.st_dev;
  if (!same) set_coalescing(fd, false);
  ::close(fd);
}

void SelectedSocket::pause_coalescing(int64_t until_ns) {
  if (resumes_ns_.exchange(until_ns) != 0) return;
  MutexLock lock(mu_);
  if (fd_ >= 0) set_coalescing(fd_, false);
}

void SelectedSocket::resume_coalescing(int64_t now_ns) {
  int64_t at = resumes_ns_.load();
  if (at == 0 || now_ns < at) return;
  MutexLock lock(mu_);
  // Not when a later loss moved the end of the pause meanwhile.
  if (!resumes_ns_.compare_exchange_strong(at, 0)) return;
  if (fd_ >= 0) set_coalescing(fd_, true);
}

bool SelectedSocket::send(const DatagramBatch& batch) {
  MutexLock lock(mu_);
  if (fd_ < 0) return false;
  build_messages_locked(batch, 0);
  size_t at = 0;
  while (at < msgs_.size()) {
    const int sent = sendmmsg(fd_, msgs_.data() + at, static_cast<unsigned>(msgs_.size() - at), 0);
    if (sent > 0) {
      at += static_cast<size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && gso_ && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
      // A path whose device cannot segment: one datagram per message from here on.
      gso_ = false;
      build_messages_locked(batch, msg_first_[at]);
      at = 0;
    } else {
      break;  // a full socket buffer drops the rest, as a router would; SCTP sends again
    }
  }
  return true;
}

void SelectedSocket::build_messages_locked(const DatagramBatch& batch, size_t from) {
  // The kernel segments at most 64 datagrams and 64 KiB at once.
  constexpr size_t kMaxSegments = 64, kMaxBytes = 65000;
  const size_t n = batch.size();
  msgs_.clear();
  iovs_.clear();
  msg_first_.clear();
  controls_.resize(n);
  iovs_.reserve(n);  // messages point into it
  for (size_t i = from; i < n;) {
    const ByteView first = batch.at(i);
    size_t j = i + 1, bytes = first.size();
    if (gso_) {
      while (j < n && j - i < kMaxSegments && batch.at(j - 1).size() == first.size()) {
        const size_t len = batch.at(j).size();
        if (len > first.size() || bytes + len > kMaxBytes) break;
        bytes += len;
        ++j;
      }
    }
    // The batch is one buffer, so a run of datagrams is one stretch of it.
    iovs_.push_back({const_cast<uint8_t*>(first.data()), bytes});
    mmsghdr m{};
    m.msg_hdr.msg_name = &to_;
    m.msg_hdr.msg_namelen = to_len_;
    m.msg_hdr.msg_iov = &iovs_.back();
    m.msg_hdr.msg_iovlen = 1;
    if (j - i > 1) {
      Control& c = controls_[msgs_.size()];
      m.msg_hdr.msg_control = c.bytes;
      m.msg_hdr.msg_controllen = sizeof c.bytes;
      cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto seg = static_cast<uint16_t>(first.size());
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    msgs_.push_back(m);
    msg_first_.push_back(i);
    i = j;
  }
}

}  // namespace cadrem::rtc::detail
