// Carries one invitation text each way over an encrypted message channel (the payload channel of
// a paired connection). The channel bounds a message, so a text goes as numbered parts, each a
// compact JSON record with its members in this order:
//
//   {"type":"cadrem.invitation-part.v1","route":"/tunnel","index":0,"count":2,"data":"..."}
//
//   type   always kPartType
//   route  the courier's route, so parts meant for one feature are never taken for another's
//   index  0 .. count-1, in order
//   count  1 .. 9, the same in every part
//   data   1 .. 8,000 characters of the text, printable ASCII 33-126
//
// Tasks and locks: send and receive each run under a lock of their own, so one send and one
// receive may run at once; close may be called from any task at any time, and ends a pending
// send or receive. The courier must outlive the calls running on it.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/secret_bytes.h"
#include "core/thread_annotations.h"

namespace cadrem::invitationcourier {

inline constexpr std::string_view kErrConfigurationInvalid = "INVITATION_CONFIGURATION_INVALID";
inline constexpr std::string_view kErrSendInvalid = "INVITATION_SEND_INVALID";
inline constexpr std::string_view kErrAlreadyReceived = "INVITATION_ALREADY_RECEIVED";
inline constexpr std::string_view kErrEnvelopeInvalid = "INVITATION_ENVELOPE_INVALID";
// The channel ended before the text was complete.
inline constexpr std::string_view kErrEof = "EOF";

inline constexpr std::string_view kPartType = "cadrem.invitation-part.v1";
inline constexpr size_t kMaxTextChars = 65536;
inline constexpr size_t kPartChars = 8000;
inline constexpr size_t kMaxParts = 9;
inline constexpr size_t kMaxMessageBytes = 12000;

// The routes a courier may serve: "/" and the feature, "/sessions" for collaboration.
inline constexpr std::string_view kRoutes[] = {"/ssh", "/tunnel", "/screen", "/remote",
                                               "/sessions"};

// True for the characters an invitation text may hold.
constexpr bool is_invitation_char(unsigned char c) { return c >= 33 && c <= 126; }

class Courier {
 public:
  // "INVITATION_CONFIGURATION_INVALID" for a route outside kRoutes or no channel.
  static Result<std::unique_ptr<Courier>> create(std::shared_ptr<MessageChannel> channel,
                                                 std::string_view route);

  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;

  // Sends the text once. "INVITATION_SEND_INVALID" for a second send (also after a failed one),
  // or for a text outside 1 to 65,536 printable ASCII characters, or one whose escaped parts
  // would not fit a record; such a refusal sends nothing and keeps the channel. A failing channel
  // send closes the channel and is returned unchanged; the parts after it are not sent.
  Status send(const Context& ctx, std::string_view text);

  // Receives one text. "INVITATION_ALREADY_RECEIVED" for a second receive. A part that breaks
  // any rule closes the channel with "INVITATION_ENVELOPE_INVALID"; the context's end closes it
  // with the context's error; a channel that ends first gives "EOF" and is left as it is.
  Result<SecretBytes> receive(const Context& ctx);

  // Closes the channel; idempotent as the channel is.
  Status close();

  std::string_view route() const { return route_; }

 private:
  Courier(std::shared_ptr<MessageChannel> channel, std::string_view route)
      : channel_(std::move(channel)), route_(route) {}
  void close_after_failure();

  const std::shared_ptr<MessageChannel> channel_;
  const std::string_view route_;  // one of kRoutes
  Mutex send_mu_;
  bool sent_ GUARDED_BY(send_mu_) = false;
  Mutex receive_mu_;
  bool received_ GUARDED_BY(receive_mu_) = false;
};

}  // namespace cadrem::invitationcourier
