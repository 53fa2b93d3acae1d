// Descriptors and the system's errors as the terminal reports them.
#pragma once

#include <cerrno>
#include <string_view>

#include "core/error.h"
#include "platform/net/fd.h"

namespace cadrem::sshterminal {

using platform::UniqueFd;
using platform::wait_fd;
using platform::WakeFd;

// kErrSystem with "op: reason".
Error system_error(std::string_view op, int err = errno);

// Writes all of `data` to a descriptor (blocking or not), giving up when `wake` is set.
Status write_all(int fd, std::string_view data, const WakeFd& wake);

}  // namespace cadrem::sshterminal
