// The remote-control input message: "CRI1" followed by the JSON of one event, and the step that
// tells it apart from the video stream's messages. Both read peer input.
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "screen/remoteinput/event.h"

namespace cadrem::remotesession {

inline constexpr std::string_view kInputTag = "CRI1";
inline constexpr size_t kMaxEventJson = 512;

inline constexpr std::string_view kErrEventSize = "REMOTE_EVENT_SIZE";
inline constexpr std::string_view kErrEventTrailing = "REMOTE_EVENT_TRAILING";
inline constexpr std::string_view kErrNotAuthorized = "REMOTE_INPUT_NOT_AUTHORIZED";
inline constexpr std::string_view kErrNotActive = "REMOTE_INPUT_NOT_ACTIVE";
inline constexpr std::string_view kErrInputRelease = "REMOTE_INPUT_RELEASE_FAILED";
inline constexpr std::string_view kErrGuardFailed = "REMOTE_INPUT_GUARD_FAILED";

// One event from its JSON. Keys match the fields whatever their ASCII case; a key given twice,
// even in two cases, is refused, as is a key of no field. JSON null is an empty event.
Result<remoteinput::Event> decode(ByteView raw);

// The input message for an event.
Bytes encode_input_message(const remoteinput::Event& e);

// One message off the channel: nothing for a message of the video stream, the event of an input
// message. Input is refused unless `authorized` (a provider whose stream is active).
Result<std::optional<remoteinput::Event>> read_message(ByteView message, bool authorized);

}  // namespace cadrem::remotesession
