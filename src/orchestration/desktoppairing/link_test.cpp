/*
 * Compares built links with their exact text for three modes, then reads one back to show that
 * secret, expiry and remember flag survive the round trip. It ends with a secret of the wrong
 * length.
 */
#include "orchestration/desktoppairing/link.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "orchestration/desktoppairing/errors.h"
#include "peer/signaling/signaling.h"

namespace cadrem::desktoppairing {
namespace {

using test_support::code_of;

const Bytes kSecret(32, 0x5a);

TEST(Link, ProviderLinkCarriesSortedKeysAndTheSecret) {
  auto origin = rendezvous::parse_url("https://cadrem.app");
  ASSERT_TRUE(origin);
  const std::string secret = *signaling::encode_invitation_secret(kSecret);
  // 32 bytes are 256 bits; at 6 bits a character, 42 characters hold 252, so a 43rd is needed, and
  // no padding follows.
  ASSERT_EQ(secret.size(), 43u);
  EXPECT_EQ(
      *build_link(*origin, Mode::kSsh,
                  {.invite_expires_ms = 1700000300000, .mode = kModeTerminal, .remember = true},
                  kSecret),
      "https://cadrem.app/ssh?inviteExpires=1700000300000&mode=terminal&remember=1#pair.v1." +
          secret);
  EXPECT_EQ(*build_link(*origin, Mode::kCollaboration, {.invite_expires_ms = 5}, kSecret),
            "https://cadrem.app/sessions?inviteExpires=5#pair.v1." + secret);
  // With no query values the link has no question mark either.
  EXPECT_EQ(*build_link(*origin, Mode::kRemote, {}, kSecret),
            "https://cadrem.app/remote#pair.v1." + secret);
  // What the provider writes, the joiner reads.
  auto back = parse_join_link(
      *rendezvous::parse_url(
          *build_link(*origin, Mode::kSsh,
                      {.invite_expires_ms = 9, .mode = kModeService, .remember = true}, kSecret)),
      *origin, Mode::kSsh);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->secret.view().begin(), back->secret.view().end()), kSecret);
  EXPECT_EQ(back->invite_expires_ms, 9);
  EXPECT_TRUE(back->remember);
  // One byte short: the encoder's error comes out of build_link unchanged.
  EXPECT_EQ(code_of(build_link(*origin, Mode::kSsh, {}, Bytes(31))), "INVALID_INVITATION_LENGTH");
}

}  // namespace
}  // namespace cadrem::desktoppairing
