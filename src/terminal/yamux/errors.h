// Error codes of the multiplexer.
#pragma once

#include <string_view>

namespace cadrem::yamux {

inline constexpr std::string_view kProtocolError = "YAMUX_PROTOCOL_ERROR";
inline constexpr std::string_view kConfigInvalid = "YAMUX_CONFIG_INVALID";
inline constexpr std::string_view kSessionShutdown = "YAMUX_SESSION_SHUTDOWN";
// Ends the session when the peer's go-away carries an error code; after a normal one it is what
// open returns, while streams already running go on.
inline constexpr std::string_view kRemoteGoAway = "YAMUX_REMOTE_GO_AWAY";
inline constexpr std::string_view kLocalGoAway = "YAMUX_LOCAL_GO_AWAY";
inline constexpr std::string_view kStreamsExhausted = "YAMUX_STREAMS_EXHAUSTED";
inline constexpr std::string_view kStreamOpenTimeout = "YAMUX_STREAM_OPEN_TIMEOUT";
inline constexpr std::string_view kKeepaliveTimeout = "YAMUX_KEEPALIVE_TIMEOUT";
inline constexpr std::string_view kWriteTimeout = "YAMUX_CONNECTION_WRITE_TIMEOUT";
// What a write gets after the local close; reading can go on.
inline constexpr std::string_view kStreamClosed = "YAMUX_STREAM_CLOSED";
inline constexpr std::string_view kStreamReset = "YAMUX_STREAM_RESET";
// The peer's FIN after the last buffered byte was read, not a failure of the connection.
inline constexpr std::string_view kEof = "YAMUX_EOF";
inline constexpr std::string_view kTimeout = "YAMUX_TIMEOUT";

}  // namespace cadrem::yamux
