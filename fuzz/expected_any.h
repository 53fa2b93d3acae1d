// libc++ 16 cannot tell whether expected<any, E> is copyable: the check of any's converting
// constructor asks the same question again (libc++ 17 and libstdc++ answer yes). The method
// table's rows hold such results, so its sources see this answer first in the fuzz build.
#pragma once

#include <any>
#include <type_traits>

#include "core/error.h"

template <>
struct std::is_copy_constructible<std::expected<std::any, cadrem::Error>> : std::true_type {};
