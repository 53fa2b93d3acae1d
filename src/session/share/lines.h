// The console's byte input and output, and its line reader: core's, with every line trimmed of
// Unicode white space.
#pragma once

#include "core/line_reader.h"

namespace cadrem::share {

using Input = ByteInput;
using Output = ByteOutput;
using InputResult = LineItem;

// A read error or a line that does not fit in 65,536 bytes with its end queues
// "SHARE_INPUT_INVALID" and closes the queue; the end of input only closes it, and next() then
// gives "SHARE_INPUT_CLOSED".
class LineReader : public cadrem::LineReader {
 public:
  LineReader(const Context& ctx, Input& input);
};

}  // namespace cadrem::share
