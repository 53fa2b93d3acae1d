#include "core/bytes.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "core/secret_bytes.h"

namespace cadrem {
namespace {

static_assert(!std::is_copy_constructible_v<ByteWriter> && !std::is_copy_assignable_v<ByteWriter>,
              "a copy would write into the original's buffer");

TEST(ByteWriter, AMoveTakesItsOwnBufferAlong) {
  ByteWriter a;
  a.u8(1).u16(0x0203);
  ByteWriter b(std::move(a));
  b.u8(4);
  ByteWriter c;
  c = std::move(b);
  c.u8(5);
  EXPECT_EQ(c.take(), (Bytes{1, 2, 3, 4, 5}));

  Bytes target{9};
  ByteWriter into(target);
  ByteWriter moved(std::move(into));
  moved.u8(7);
  EXPECT_EQ(target, (Bytes{9, 7}));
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
