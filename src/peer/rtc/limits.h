// The transport's constants in one place, each with where it comes from, so that the engine, the
// SCTP glue and the descriptions agree.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace cadrem::rtc {

// a=max-message-size we offer: messages up to this size are carried whole (RFC 8841 §6; the
// size Chromium offers).
inline constexpr size_t kMaxMessageSize = 256 * 1024;
// The remote side's limit when its description names none (RFC 8841 §6.1).
inline constexpr uint64_t kDefaultRemoteMaxMessageSize = 64 * 1024;

// SCTP streams in each direction, as browsers negotiate them (RFC 8831 §6.2 lets a side offer
// fewer than 65,535): channels use stream ids below this.
inline constexpr uint16_t kMaxStreams = 1024;

// The size of every DTLS datagram, and SCTP's path MTU inside it: the base packet size for UDP
// paths before any probing (RFC 8899 §5.1.2), which every WebRTC stack sends.
inline constexpr uint32_t kDatagramMtu = 1200;

// DTLS handshake resends: the first after 400 ms rather than RFC 6347 §4.2.4.1's 1 s, doubling
// to at most 3 s, so that a lost flight on a LAN costs little.
inline constexpr std::chrono::microseconds kDtlsFirstResend{400'000};
inline constexpr std::chrono::microseconds kDtlsMaxResend{3'000'000};

// Default interval of SCTP heartbeats and of the connection's own keep-alive probes, and the
// silences after which a connection is "disconnected", then "failed" (EngineConfig).
inline constexpr std::chrono::milliseconds kDefaultKeepAliveInterval{2000};
inline constexpr std::chrono::milliseconds kDefaultDisconnectedTimeout{5000};
inline constexpr std::chrono::milliseconds kDefaultFailedTimeout{25000};

// Socket buffers (measured on loopback): the UDP sockets hold a burst of a full SCTP window while
// the receive thread is busy; usrsctp's own buffers keep that window full at 1 Gbit/s.
inline constexpr int kUdpSocketBuffer = 4 * 1024 * 1024;
inline constexpr int kSctpSocketBuffer = 2 * 1024 * 1024;

// Received bytes not yet delivered, per connection, above which SCTP reading pauses: one sender
// cannot make us hold more than this (plus one message in flight).
inline constexpr uint64_t kInboundLimit = 4 * 1024 * 1024;

// Datagrams gathered before they are sent: one system call for this many (sendmmsg) costs about
// a third of one per datagram (measured on loopback).
inline constexpr size_t kSendBatch = 64;

// Packets fed to SCTP before it is serviced (a coalesced read may bring more at once): one service
// per packet costs more than the reading. Measured on a loopback file transfer (12 KiB messages,
// about 11 packets each) against 16: the payload channel took 17.8 CPU s/GiB instead of 21.3 and
// the file-transfer managers 26.4 instead of 28.4, with fewer reads of the association and fewer
// and fuller sends of its acknowledgements; round trips are the same (an exchange never fills a
// batch).
inline constexpr int kReceiveBatch = 64;

// A whole message that arrives amid a batch (an acknowledgement among the SACKs that let this
// side's data go) is read at once rather than after the batch, at most once in this many packets
// so that a run of small messages still pays for one service per several packets. Measured on a
// loopback payload channel with the file transfer's 32-message window, acknowledged as its
// receiver does: an acknowledgement's packet is delivered about 40 us after it is fed instead of
// 120-180 us, and the rate is 305-354 MB/s against 278-320 MB/s read after the batch (pairs run
// side by side); the unwindowed rate is unchanged.
inline constexpr int kWholeMessageSpacing = 8;

// How long a direct pair's socket reads one datagram at a time after the kernel coalesced a STUN
// message with DTLS datagrams (which the ICE agent then never sees): longer than the first
// retransmissions of a STUN transaction (RFC 5389 §7.2.1: 500 ms, then doubling; libnice starts
// at 200 ms), so that the copy sent again reaches the agent.
inline constexpr std::chrono::milliseconds kCoalescingPause{2000};

// How long the receive thread keeps polling its datagrams without sleeping after a batch: about
// two loopback round trips, so that the answer to what it just handled finds it awake. Measured
// on loopback against blocking at once: p99 round trip 214-226 us against 373-396 us, and less
// CPU per GB in bulk (a sleep and wake-up per batch costs more than the polls). An idle
// connection sleeps again after one such interval.
inline constexpr std::chrono::microseconds kReceiveSpin{200};

}  // namespace cadrem::rtc
