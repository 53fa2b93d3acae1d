/*
 * Checks the link writer and reader against fixed times and a fixed secret, so that links and
 * deadlines can be compared exactly. The first test pins the text of a written link, the second
 * runs a table of accepted and refused links, then looks at the parsed values and ends with a
 * round trip from writer to reader.
 */
#include "transfer/filetransfer/invitation.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "transfer/filetransfer/errors.h"

namespace cadrem::filetransfer {
namespace {

using test_support::code_of;

constexpr std::string_view kOrigin = "https://cadrem.app";
const std::string kSecretText = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";
// The odd 123 milliseconds show that the deadline keeps millisecond precision: adding 300,000
// gives the 1700000300123 expected in the link.
const WallTime kNow = WallTime(std::chrono::milliseconds(1'700'000'000'123));

Bytes secret() {
  Bytes s(32);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

TEST(Invitation, WritesTheLink) {
  // The origin has a path, a query and a fragment of its own; only its scheme, host and port may
  // reach the link.
  auto inv = make_invitation_at("https://cadrem.app:8443/other?x=1#y", secret(), kNow);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->link,
            "https://cadrem.app:8443/sessions?inviteExpires=1700000300123#pair.v1." + kSecretText);
  EXPECT_EQ(inv->deadline, kNow + std::chrono::seconds(300));
  // Truncated to whole milliseconds.
  auto later = make_invitation_at(kOrigin, secret(), kNow + std::chrono::microseconds(999));
  // 999 microseconds stay below the next whole millisecond, so both deadlines are the same.
  EXPECT_EQ(later->deadline, inv->deadline);

  EXPECT_EQ(code_of(make_invitation_at("", secret(), kNow)), kErrProtocolInvalid);
  Bytes short_secret(31, 1);
  EXPECT_EQ(code_of(make_invitation_at(kOrigin, short_secret, kNow)), kErrProtocolInvalid);
}

TEST(Invitation, ReadsStrictly) {
  const std::string base = "https://cadrem.app/sessions";
  const std::string frag = "#pair.v1." + kSecretText;
  // This is 99,877 ms after kNow, inside the 300,000 ms limit, so the link's own expiry becomes
  // the deadline.
  const std::string expires = "?inviteExpires=1700000100000";
  // Most rows change one part of a good link, so a failing row points at the check that broke.
  struct Case {
    std::string link;
    std::string_view want;
  } cases[] = {
      {base + expires + frag, "ok"},
      {" \n" + base + expires + frag + "\t ", "ok"},
      {base + frag, "ok"},
      {base + "?inviteExpires=0" + frag, kErrInvitationInvalid},
      {base + "?inviteExpires=-5" + frag, kErrInvitationInvalid},
      {base + "?inviteExpires=abc" + frag, kErrInvitationInvalid},
      {base + "?inviteExpires=1700000100000&inviteExpires=1700000100000" + frag,
       kErrInvitationInvalid},
      {base + "?inviteExpires=1700000100000&a=1" + frag, kErrInvitationInvalid},
      {base + "?other=1700000100000" + frag, kErrInvitationInvalid},
      {"https://cadrem.app/sessions/" + expires + frag, kErrInvitationInvalid},
      {"https://other.app/sessions" + expires + frag, kErrInvitationInvalid},
      {"https://cadrem.app:444/sessions" + expires + frag, kErrInvitationInvalid},
      {"http://cadrem.app/sessions" + expires + frag, kErrInvitationInvalid},
      {"https://me@cadrem.app/sessions" + expires + frag, kErrInvitationInvalid},
      {base + expires + "#pair.v1." + kSecretText.substr(1), kErrInvitationInvalid},
      {base + expires + frag + "A", kErrInvitationInvalid},
      {base + expires + frag + "=", kErrInvitationInvalid},
      {base + expires + "#pair.v1." + kSecretText.substr(0, 42) + "h", kErrInvitationInvalid},
      {base + expires + "#chat.v1." + kSecretText, kErrInvitationInvalid},
      {base + expires, kErrInvitationInvalid},
      {"not a link", kErrInvitationInvalid},
      {base + "?inviteExpires=1700000000123" + frag, kErrInvitationExpired},  // now
      {base + "?inviteExpires=1600000000000" + frag, kErrInvitationExpired},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(parse_invitation_with_deadline(kOrigin, c.link, kNow)), c.want) << c.link;
  }

  auto ok = parse_invitation_with_deadline(kOrigin, base + expires + frag, kNow);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->secret.view().size(), 32u);
  EXPECT_EQ(Bytes(ok->secret.view().begin(), ok->secret.view().end()), secret());
  // The shorter time from the link wins here; the next case covers the opposite, where the limit
  // of 300 seconds wins.
  EXPECT_EQ(ok->deadline, WallTime(std::chrono::milliseconds(1'700'000'100'000)));
  // A later expiry never lengthens the five minutes.
  auto later =
      parse_invitation_with_deadline(kOrigin, base + "?inviteExpires=1800000000000" + frag, kNow);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->deadline, kNow + std::chrono::seconds(300));
  // The link is good, but the origin is checked before it, hence the protocol error and not the
  // invitation one.
  EXPECT_EQ(code_of(parse_invitation_with_deadline("", base + frag, kNow)), kErrProtocolInvalid);

  // What the writer makes, the reader takes.
  auto inv = make_invitation_at(kOrigin, secret(), kNow);
  auto back = parse_invitation_with_deadline(kOrigin, inv->link, kNow);
  ASSERT_TRUE(back);
  // Equal because the writer already cut the deadline to the milliseconds that the link can carry.
  EXPECT_EQ(back->deadline, inv->deadline);
}

}  // namespace
}  // namespace cadrem::filetransfer
