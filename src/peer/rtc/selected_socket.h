// The selected candidate pair's own socket when the pair is direct (host or server-reflexive, over
// UDP): a duplicate of libnice's descriptor that outlives the agent's own. Sends go straight to it,
// many datagrams per system call (sendmmsg) and runs of equal size as one segmented message (UDP
// GSO); reads stay libnice's, which the kernel may hand a burst of the pair's datagrams coalesced
// (UDP GRO). A relayed pair has none of this: its datagrams go through libnice.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/thread_annotations.h"
#include "peer/rtc/dtls_transport.h"

namespace cadrem::rtc::detail {

class SelectedSocket {
 public:
  SelectedSocket() = default;
  ~SelectedSocket() { drop(); }
  SelectedSocket(const SelectedSocket&) = delete;
  SelectedSocket& operator=(const SelectedSocket&) = delete;

  // Sends go to `to` through `fd`, which this takes (-1: none, the pair is relayed); the socket
  // used before is let go.
  void use(int fd, const sockaddr_storage& to, socklen_t to_len);
  // No socket any more (the pair lost consent, or the connection closes).
  void drop();
  // The batch's datagrams, in order; false when there is no socket to send them on.
  bool send(const DatagramBatch& batch);

  // Reads one datagram at a time until resume_coalescing() is called at or after `until_ns`.
  void pause_coalescing(int64_t until_ns);
  void resume_coalescing(int64_t now_ns);

 private:
  // Builds the messages for the datagrams from `from` on: runs of equal size (the last of a run
  // may be shorter) as one segmented message each when the socket takes that.
  void build_messages_locked(const DatagramBatch& batch, size_t from) REQUIRES(mu_);
  // Closes our duplicate of a socket, given the one used now (or -1).
  static void close_socket(int fd, int now_used);

  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  sockaddr_storage to_ GUARDED_BY(mu_){};
  socklen_t to_len_ GUARDED_BY(mu_) = 0;
  bool gso_ GUARDED_BY(mu_) = true;  // the socket takes UDP_SEGMENT
  // When coalesced reads resume; 0: they are not paused.
  std::atomic<int64_t> resumes_ns_{0};
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<size_t> msg_first_;  // the first datagram of each message
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::vector<Control> controls_;
};

}  // namespace cadrem::rtc::detail
