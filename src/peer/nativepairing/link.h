// A link: a WebRTC peer whose path is direct, reached from a 32-byte invitation secret through
// the rendezvous server with an admission credential. The set-up runs on the caller's task; a
// signal pump carries signals between the rendezvous client and the peer meanwhile.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/queue.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "peer/rendezvous/admission.h"
#include "peer/rendezvous/client.h"
#include "peer/rendezvous/transport.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::nativepairing {

inline constexpr std::string_view kConfigurationInvalid = "NATIVE_PAIRING_CONFIGURATION_INVALID";
inline constexpr std::string_view kRendezvousClosed = "NATIVE_RENDEZVOUS_CLOSED";
inline constexpr std::string_view kRendezvousDetached = "NATIVE_RENDEZVOUS_DETACHED";

inline constexpr std::chrono::seconds kConnectLifetime{300};
inline constexpr std::chrono::seconds kPersistentSetupBound{45};
inline constexpr std::chrono::seconds kSessionSetupBound{300};

struct Config {
  // The set-up bounds run on `steady`; the admission's proof takes its time from `wall_clock` and
  // its client key and nonces from `random`. All three outlive every link.
  Config(const SteadyClock& steady, const Clock& wall_clock, EntropySource& random)
      : clock(&steady), wall(&wall_clock), entropy(&random) {}

  const SteadyClock* clock;
  const Clock* wall;
  EntropySource* entropy;
  // Gives the peer the default stream-channel options (the pairing manager's links).
  bool diagnostics = false;
  std::string origin;             // rendezvous server
  std::string invitation_origin;  // where callers build invitation links; unused here
  std::string issuer;             // admission issuer
  rendezvous::IssuerKeys issuers;
  std::shared_ptr<rendezvous::HttpTransport> http_transport;  // null: the default

  // What every link's peer starts from (the peer's defaults unless set). Tests give a
  // loopback-only engine and no ICE server so that nothing leaves 127.0.0.1.
  webrtcpeer::Options peer_base;
  // The life of a link from connect(), and the set-up bounds of the persistent ones. Tests
  // shorten them.
  std::chrono::nanoseconds connect_lifetime = kConnectLifetime;
  std::chrono::nanoseconds persistent_setup_bound = kPersistentSetupBound;
  std::chrono::nanoseconds session_setup_bound = kSessionSetupBound;
};

struct ConnectSessionOptions {
  std::optional<webrtcpeer::ControlChannelOptions> control_channel;
};

// Forwards the peer's signals to the rendezvous client until detached; afterwards candidates
// are dropped and anything else fails with "NATIVE_RENDEZVOUS_DETACHED".
class DetachableSignalSender {
 public:
  explicit DetachableSignalSender(std::shared_ptr<rendezvous::Client> client)
      : client_(std::move(client)) {}
  Status send(const Context& ctx, const signaling::Signal& signal);
  // Waits for a send in progress; cannot be undone.
  void detach();

 private:
  SharedMutex mu_;
  bool detached_ GUARDED_BY(mu_) = false;
  const std::shared_ptr<rendezvous::Client> client_;
};

class Link {
 public:
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const std::shared_ptr<webrtcpeer::Peer>& peer() const { return peer_; }
  // Ends the link: its context, the peer and the rendezvous client. Always no error.
  Status close();

  struct Setup;

 private:
  friend Result<std::unique_ptr<Link>> connect_link(const Context&, const Config&, ByteView,
                                                    const Setup&);
  Link() = default;

  void pump();
  void pump_failed(Error e);
  void close_parts();

  Context ctx_;
  Canceler cancel_;
  std::shared_ptr<rendezvous::Client> client_;
  std::shared_ptr<DetachableSignalSender> sender_;
  std::shared_ptr<webrtcpeer::Peer> peer_;
  bool creator_ = false;
  Queue<Error> failure_{1};
  std::once_flag once_;
  // Last: the pump is joined before anything above goes.
  TaskGroup tasks_;
};

// A link as a frame transport over its peer: closing the transport closes the whole link.
class LinkTransport final : public FrameTransport {
 public:
  explicit LinkTransport(std::unique_ptr<Link> link) : link_(std::move(link)) {}
  Status send_frame(const Context& ctx, ByteView frame) override {
    return link_->peer()->send_frame(ctx, frame);
  }
  Queue<SecretBytes>& incoming_frames() override { return link_->peer()->incoming_frames(); }
  Status close() override { return link_->close(); }
  const Waitable* done_signal() const override { return link_->peer()->done_signal(); }

 private:
  std::unique_ptr<Link> link_;
};

// 300 s from the start of the call, also after success; the rendezvous connection stays open.
Result<std::unique_ptr<Link>> connect(const Context& ctx, const Config& config, ByteView secret,
                                      bool creator);
// Set-up bounded by 45 s; the rendezvous connection is closed once the path is direct.
Result<std::unique_ptr<Link>> connect_persistent(const Context& ctx, const Config& config,
                                                 ByteView secret, bool creator);
// As connect_persistent, with a 300-s set-up bound.
Result<std::unique_ptr<Link>> connect_session(const Context& ctx, const Config& config,
                                              ByteView secret, bool creator);
Result<std::unique_ptr<Link>> connect_session_with_options(const Context& ctx, const Config& config,
                                                           ByteView secret, bool creator,
                                                           const ConnectSessionOptions& options);

}  // namespace cadrem::nativepairing
