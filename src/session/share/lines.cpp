/*
 * Configures core's line reader for the console, adding no reading logic; overlong lines and
 * failed reads share a code, so callers cannot tell them apart.
 */
#include "session/share/lines.h"

#include "session/share/errors.h"

namespace cadrem::share {

LineReader::LineReader(const Context& ctx, Input& input)
    : cadrem::LineReader(ctx, input,
                         {.codes = {.too_long = kErrInputInvalid,
                                    .read_failed = kErrInputInvalid,
                                    .end_of_input = {},
                                    .closed = kErrInputClosed},
                          .trim = true}) {}

}  // namespace cadrem::share
