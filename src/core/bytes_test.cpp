/*
 * Checks who owns a ByteWriter's buffer after a move, that secure_wipe clears its range and
 * nothing beside it, and that SecretBytes compares by content and length.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

#include "core/secret_bytes.h"

namespace cadrem {
namespace {

static_assert(!std::is_copy_constructible_v<ByteWriter> && !std::is_copy_assignable_v<ByteWriter>,
              "a copy would write into the original's buffer");

TEST(ByteWriter, AMoveTakesItsOwnBufferAlong) {
  ByteWriter a;
  a.u8(1).u16(0x0203);
  // `a` pointed at its own buffer, so `b` must point at the buffer it took over, not at the one
  // inside `a`.
  ByteWriter b(std::move(a));
  b.u8(4);
  ByteWriter c;
  c = std::move(b);
  c.u8(5);
  EXPECT_EQ(c.take(), (Bytes{1, 2, 3, 4, 5}));

  Bytes target{9};
  ByteWriter into(target);
  // A writer on a caller's buffer keeps that target when moved, so the 7 lands behind the 9.
  ByteWriter moved(std::move(into));
  moved.u8(7);
  EXPECT_EQ(target, (Bytes{9, 7}));
}

TEST(SecureWipe, ZeroesExactlyTheRange) {
  // Unaligned starts and lengths around the widths a vectorised fill uses, and a whole frame.
  for (size_t n : {size_t(1), size_t(7), size_t(33), size_t(4099), size_t(8'294'400)}) {
    // One guard byte lies before the range and two behind it; starting at offset 1 makes the
    // address unaligned.
    Bytes b(n + 3, 0xA5);
    secure_wipe(b.data() + 1, n);
    EXPECT_EQ(b.front(), 0xA5) << n;
    EXPECT_EQ(b[n + 1], 0xA5) << n;
    EXPECT_EQ(b.back(), 0xA5) << n;
    EXPECT_TRUE(std::all_of(b.begin() + 1, b.begin() + 1 + long(n), [](uint8_t v) { return v == 0; }))
        << n;
  }
  // Empty ranges, even with a null pointer, must be accepted.
  secure_wipe(nullptr, 0);
  Bytes empty;
  secure_wipe(empty);
}

TEST(SecretBytes, Equality) {
  SecretBytes a(ByteView(Bytes{1, 2, 3}));
  EXPECT_TRUE(a == SecretBytes(ByteView(Bytes{1, 2, 3})));
  EXPECT_FALSE(a == SecretBytes(ByteView(Bytes{1, 2, 4})));
  EXPECT_FALSE(a == SecretBytes(ByteView(Bytes{1, 2})));
  EXPECT_TRUE(SecretBytes() == SecretBytes());
}

}  // namespace
}  // namespace cadrem
