#include "core/clock.h"

namespace cadrem {
namespace {
class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& system_clock() {
  static const auto* clock = new SystemClock;  // never destroyed, as the steady clock
  return *clock;
}

}  // namespace cadrem
