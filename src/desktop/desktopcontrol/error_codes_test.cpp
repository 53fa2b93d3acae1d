/*
 * Checks how errors, and texts flattened from them, reduce to one public code. The error table
 * goes through connection_error_code, which can look into wrapped and joined errors, and feeds
 * each result to connection_error_code_of_text to show that a second reduction changes nothing.
 * The other tests give texts directly to the text-only function and to the release-line checks
 * beneath both.
 */
#include "desktop/desktopcontrol/error_codes.h"

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/steady_clock.h"
#include "peer/rendezvous/transport.h"
#include "platform/net/tcp.h"

namespace cadrem::desktopcontrol {
namespace {

// The cases follow the order of the rules: release lines, other text matches, cancellation or
// deadline in the chain, the network layer, and last the allow list. Moving a rule changes the
// answer wherever an error fits two of them.
TEST(ErrorCodes, ReductionTable) {
  const Error canceled(kContextCanceled);
  const Error deadline(kContextDeadlineExceeded);
  struct Case {
    const char* name;
    Error error;
    std::string_view want;
  };
  // A Beast time-out under RENDEZVOUS_SOCKET_ERROR shows the order at work: no text rule matches
  // "due to a timeout", the chain search then finds kWebSocketIoFailed, and its detail contains
  // "timeout", so the result is CONNECTION_TIMEOUT although the outer code is on the allow list.
  const Case cases[] = {
      {"bare allow-listed code", Error("PAIRING_EXPIRED"), "PAIRING_EXPIRED"},
      {"allow-listed with detail", Error("PAIRING_EXPIRED", "after 300s"), "PAIRING_EXPIRED"},
      {"lower case", Error("pairing_expired"), kCodeOperationFailed},
      {"leading blank", Error(" PAIRING_EXPIRED"), kCodeOperationFailed},
      {"outside the list", Error("DESKTOP_LINK_INVALID"), kCodeOperationFailed},
      {"release pending on a later line",
       Error::join({Error("SCREEN_PEER_CLOSED"), Error("REMOTE_INPUT_RELEASE_PENDING", "2 keys")}),
       kCodeReleasePending},
      {"release failure beats pending",
       Error::join({Error("REMOTE_INPUT_RELEASE_PENDING", "x"), Error("SCREEN_PEER_CLOSED"),
                    Error("REMOTE_INPUT_RELEASE_FAILED")}),
       kCodeReleaseFailed},
      {"release code not at a line start",
       Error("SCREEN_PEER_CLOSED", "REMOTE_INPUT_RELEASE_FAILED"), "SCREEN_PEER_CLOSED"},
      {"text mentions a failed dial", Error("RENDEZVOUS_CONNECT_FAILED", "dial tcp 10.0.0.1:443"),
       kCodeNetworkError},
      {"text mentions an i/o timeout", Error("SCREEN_PEER_CLOSED", "read: i/o timeout"),
       kCodeTimeout},
      {"text mentions no such host", Error("X", "lookup a: no such host"), kCodeNetworkError},
      {"our cancellation", canceled, kCodeCanceled},
      {"our cancellation wrapped", Error::wrap("SCREEN_PEER_CLOSED", canceled), kCodeCanceled},
      {"our deadline", deadline, kCodeTimeout},
      {"our deadline wrapped twice",
       Error::wrap("RENDEZVOUS_CONNECT_FAILED",
                   Error::wrap(rendezvous::kHttpRequestFailed, deadline)),
       kCodeTimeout},
      {"refused dial", Error(platform::kErrDialFailed, "Connection refused"), kCodeNetworkError},
      {"timed-out dial", Error(platform::kErrDialFailed, "connection timed out"), kCodeTimeout},
      {"refused WebSocket dial under an allow-listed code",
       Error::wrap("RENDEZVOUS_CONNECT_FAILED",
                   Error(rendezvous::kWebSocketDialFailed, "connect: Connection refused")),
       kCodeNetworkError},
      {"Beast time-out on the socket",
       Error::wrap("RENDEZVOUS_SOCKET_ERROR",
                   Error(rendezvous::kWebSocketIoFailed, "The socket was closed due to a timeout")),
       kCodeTimeout},
      {"our wait time-out under a poll", Error::wrap(platform::kErrPollFailed, Error(kWaitTimeout)),
       kCodeTimeout},
      {"network error among joined members",
       Error::join({Error("SCREEN_PEER_CLOSED"), Error(platform::kErrDialFailed, "No route")}),
       kCodeNetworkError},
      {"a refused handshake is the server's answer",
       Error(rendezvous::kWebSocketHandshakeRefused, "status 403"), kCodeOperationFailed},
      {"a public code reduces to itself", Error("CONNECTION_TIMEOUT"), kCodeTimeout},
  };
  // The second reduction holds for two reasons: the release codes match as whole lines, and the
  // other results are on the allow list or among the function's own public codes.
  for (const auto& c : cases) {
    EXPECT_EQ(connection_error_code(c.error), c.want) << c.name;
    // A stored code keeps its meaning when it is reduced again.
    EXPECT_EQ(connection_error_code_of_text(connection_error_code(c.error)), c.want)
        << c.name << " (reduced twice)";
  }
  // Success has no code at all, not OPERATION_FAILED.
  EXPECT_EQ(connection_error_code(Status(ok())), "");
}

// With only the text there is no chain to search. A wrapped cancellation gives CONNECTION_CANCELED
// as an Error, but here its text falls through to the code before the first colon.
TEST(ErrorCodes, FlattenedTexts) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // A deadline counts anywhere in the text, while a cancellation must be the whole text. In
  // "SCREEN_WINDOW_GONE\nREMOTE_INPUT_RELEASE_PENDING: held" the second line wins over the
  // allow-listed first one, because release lines are looked for before anything else.
  const Case cases[] = {
      {"", ""},
      {"context canceled", kCodeCanceled},
      {"SCREEN_PEER_CLOSED: context canceled", "SCREEN_PEER_CLOSED"},  // only the exact text
      {"PAIRING_EXPIRED: context deadline exceeded", kCodeTimeout},
      {"SCREEN_WINDOW_GONE", "SCREEN_WINDOW_GONE"},
      {"SCREEN_WINDOW_GONE\nREMOTE_INPUT_RELEASE_PENDING: held", kCodeReleasePending},
      {"multi line\nwithout colon", kCodeOperationFailed},
      {"NET_DIAL_FAILED: Connection refused", kCodeOperationFailed},  // the text alone says less
  };
  for (const auto& c : cases) EXPECT_EQ(connection_error_code_of_text(c.text), c.want) << c.text;
}

TEST(ErrorCodes, ReleaseLines) {
  EXPECT_TRUE(has_input_release_failure("A\nREMOTE_INPUT_RELEASE_FAILED"));
  EXPECT_TRUE(has_input_release_failure("REMOTE_INPUT_RELEASE_FAILED: 1 key held"));
  // The leading blank is part of the compared text, so this is no match.
  EXPECT_FALSE(has_input_release_failure(" REMOTE_INPUT_RELEASE_FAILED"));
  // The whole text before the colon is compared, so a longer code with the same beginning does not
  // count.
  EXPECT_FALSE(has_input_release_failure("REMOTE_INPUT_RELEASE_FAILED_X"));
  EXPECT_FALSE(has_input_release_pending("REMOTE_INPUT_RELEASE_FAILED"));
  // The empty first line does not end the search.
  EXPECT_TRUE(has_input_release_pending("\nREMOTE_INPUT_RELEASE_PENDING"));
}

}  // namespace
}  // namespace cadrem::desktopcontrol
