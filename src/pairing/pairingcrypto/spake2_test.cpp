/*
 * Checks the key exchange against the RFC vectors and then against its own rules. The vector tests
 * fix the ephemeral scalars through start_with, so that shares, keys and confirmations can be
 * compared byte for byte; most other runs use random scalars and compare the two sides or the
 * error codes. Further tests cover length limits, mismatched inputs, malformed peer messages and
 * the rule that a participant or result works once. Since finish and verify wipe their object, the
 * tests fetch messages and confirmations beforehand.
 */
#include "pairing/pairingcrypto/spake2.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "crypto/crypto.h"

namespace cadrem::pairingcrypto {
namespace {

// Dereferences the decoder's result unchecked, so s must be valid hex.
Bytes hex(std::string_view s) { return *hex_decode(s); }

// RFC 9382 Appendix B (SPAKE2-P256-SHA256-HKDF-HMAC).
struct Vector {
  // The identities are plain text, while the fields from w on are hex.
  const char* a;
  const char* b;
  // w is the password scalar shared by both sides; x and y are the ephemeral scalars of A and B.
  const char* w;
  const char* x;
  // pa and pb are the uncompressed public messages, 65 bytes or 130 hex digits each.
  const char* pa;
  const char* y;
  const char* pb;
  // The shared point, also uncompressed; it serves as direct input to key_schedule.
  const char* k;
  // 32 hex digits, the 16-byte key that verify releases.
  const char* ke;
  const char* conf_a;
  const char* conf_b;
};

const Vector kVectors[] = {
    {"server", "client", "2ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97dca461b1a5f",
     "43dd0fd7215bdcb482879fca3220c6a968e66d70b1356cac18bb26c84a78d729",
     "04a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470f9010153ac33d0d5f2047ffdb1a3"
     "e42c9b4e6be662766e1eeb4116988ede5f912c",
     "dcb60106f276b02606d8ef0a328c02e4b629f84f89786af5befb0bc75b6e66be",
     "0406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf4367a420676d09857ccbc522686c83d1852abfa"
     "8ed6e4a1155cf8f1543ceca528afb591a1e0b7",
     "0412af7e89717850671913e6b469ace67bd90a4df8ce45c2af19010175e37eed69f75897996d539356e2fa6a406d"
     "528501f907e04d97515fbe83db277b715d3325",
     "0e0672dc86f8e45565d338b0540abe69",
     "58ad4aa88e0b60d5061eb6b5dd93e80d9c4f00d127c65b3b35b1b5281fee38f0",
     "d3e2e547f1ae04f2dbdbf0fc4b79f8ecff2dff314b5d32fe9fcef2fb26dc459b"},
    {"", "client", "0548d8729f730589e579b0475a582c1608138ddf7054b73b5381c7e883e2efae",
     "403abbe3b1b4b9ba17e3032849759d723939a27a27b9d921c500edde18ed654b",
     "04a897b769e681c62ac1c2357319a3d363f610839c4477720d24cbe32f5fd85f44fb92ba966578c1b712be6962498"
     "8"
     "34078262caa5b441ecfa9d4a9485720e918a",
     "903023b6598908936ea7c929bd761af6039577a9c3f9581064187c3049d87065",
     "04e0f816fd1c35e22065d5556215c097e799390d16661c386e0ecc84593974a61b881a8c82327687d0501862970c6"
     "4"
     "565560cb5671f696048050ca66ca5f8cc7fc",
     "048f83ec9f6e4f87cc6f9dc740bdc2769725f923364f01c84148c049a39a735ebda82eac03e00112fd6a571068276"
     "7"
     "cff5361f7e819e53d8d3c3a2922e0d837aa6",
     "642f05c473c2cd79909f9a841e2f30a7",
     "47d29e6666af1b7dd450d571233085d7a9866e4d49d2645e2df975489521232b",
     "3313c5cefc361d27fb16847a91c2a73b766ffa90a4839122a9b70a2f6bd1d6df"},
    {"server", "", "626e0cdc7b14c9db3e52a0b1b3a768c98e37852d5db30febe0497b14eae8c254",
     "07adb3db6bc623d3399726bfdbfd3d15a58ea776ab8a308b00392621291f9633",
     "04f88fb71c99bfffaea370966b7eb99cd4be0ff1a7d335caac4211c4afd855e2e15a873b298503ad8ba1d9cbb9a39"
     "2"
     "d2ba309b48bfd7879aefd0f2cea6009763b0",
     "b6a4fc8dbb629d4ba51d6f91ed1532cf87adec98f25dd153a75accafafedec16",
     "040c269d6be017dccb15182ac6bfcd9e2a14de019dd587eaf4bdfd353f031101e7cca177f8eb362a6e83e7d5e729c"
     "0"
     "732e1b528879c086f39ba0f31a9661bd34db",
     "0445ee233b8ecb51ebd6e7da3f307e88a1616bae2166121221fdc0dadb986afaf3ec8a988dc9c626fa3b99f58a7ca"
     "7"
     "c9b844bb3e8dd9554aafc5b53813504c1cbe",
     "005184ff460da2ce59062c87733c299c",
     "bc9f9bbe99f26d0b2260e6456e05a86196a3307ec6663a18bf6ac825736533b2",
     "c2370e1bf813b086dff0d834e74425a06e6390f48f5411900276dcccc5a297ec"},
    {"", "", "7bf46c454b4c1b25799527d896508afd5fc62ef4ec59db1efb49113063d70cca",
     "8cef65df64bb2d0f83540c53632de911b5b24b3eab6cc74a97609fd659e95473",
     "04a65b367a3f613cf9f0654b1b28a1e3a8a40387956c8ba6063e8658563890f46ca1ef6a676598889fc28de2950ab"
     "8"
     "120b79a5ef1ea4c9f44bc98f585634b46d66",
     "d7a66f64074a84652d8d623a92e20c9675c61cb5b4f6a0063e4648a2fdc02d53",
     "04589f13218822710d98d8b2123a079041052d9941b9cf88c6617ddb2fcc0494662eea8ba6b64692dc318250030c6"
     "a"
     "f045cb738bc81ba35b043c3dcb46adf6f58d",
     "041a3c03d51b452537ca2a1fea6110353c6d5ed483c4f0f86f4492ca3f378d40a994b4477f93c64d928edbbcd3e85"
     "a"
     "7c709b7ea73ee97986ce3d1438e135543772",
     "fc6374762ba5cf11f4b2caa08b2cd1b9",
     "dfb4db8d48ae5a675963ea5e6c19d98d4ea028d8e898dad96ea19a80ade95dca",
     "d0f0609d1613138d354f7e95f19fb556bf52d751947241e8c7118df5ef0ae175"},
};

// The default context for tests that do not vary it. Its views point at string literals, which
// live as long as the program.
const Context kCtx{as_bytes("Cadrem short-code joiner"), as_bytes("Cadrem short-code creator"),
                   as_bytes("round data")};

// Tests the two halves separately: the shares come from start_with under kCtx, and the schedule
// gets the vector's own identities. Calling key_schedule directly bypasses the identity length
// check in start_with.
TEST(Spake2, Rfc9382SharesAndKeySchedule) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(std::string(v.a) + "/" + v.b);
    // The shares do not depend on the identities, which this system requires to be non-empty.
    auto a = start_with(0x41, hex(v.w), hex(v.x), kCtx);
    auto b = start_with(0x42, hex(v.w), hex(v.y), kCtx);
    ASSERT_TRUE(a && b);
    // With x fixed, the share x*G + w*M is reproducible and can be compared exactly.
    EXPECT_EQ((*a)->public_message(), hex(v.pa));
    EXPECT_EQ((*b)->public_message(), hex(v.pb));

    // The empty last argument is the aad, so the HKDF info is just the fixed label.
    auto s = detail::key_schedule(as_bytes(v.a), as_bytes(v.b), hex(v.pa), hex(v.pb), hex(v.k),
                                  hex(v.w), {});
    ASSERT_TRUE(s);
    EXPECT_EQ(hex_encode(s->key), v.ke);
    EXPECT_EQ(hex_encode(s->confirmation_a), v.conf_a);
    EXPECT_EQ(hex_encode(s->confirmation_b), v.conf_b);
  }
}

TEST(Spake2, Rfc9382FullRunBothSides) {
  const Vector& v = kVectors[0];
  // The first vector's own identities, without aad, so that the confirmations from finish must
  // equal the published ones.
  const Context ctx{as_bytes("server"), as_bytes("client"), {}};
  auto a = start_with(0x41, hex(v.w), hex(v.x), ctx);
  auto b = start_with(0x42, hex(v.w), hex(v.y), ctx);
  ASSERT_TRUE(a && b);
  // B finishes first: the order does not matter.
  auto rb = (*b)->finish(hex(v.pa));
  auto ra = (*a)->finish(hex(v.pb));
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(hex_encode((*ra)->confirmation()), v.conf_a);
  EXPECT_EQ(hex_encode((*rb)->confirmation()), v.conf_b);
  // The confirmations cross over: A checks conf_b and B checks conf_a, and both then release the
  // same key.
  auto ka = (*ra)->verify(hex(v.conf_b));
  auto kb = (*rb)->verify(hex(v.conf_a));
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(hex_encode(*ka), v.ke);
  EXPECT_EQ(hex_encode(*kb), v.ke);
}

TEST(Spake2, PasswordScalarDerivation) {
  // Reference values computed independently (PBKDF2-HMAC-SHA-256 and the reduction into 1..n-1).
  auto w = derive_password_scalar(as_bytes("1234"), as_bytes("0123456789abcdef"));
  ASSERT_TRUE(w);
  EXPECT_EQ(hex_encode(*w), "2194994149e3528db2c3581778728b9ad76a6644c25b10a53aeb948f1f67d0f7");
  // The salt is the 32 bytes 00 to 1f.
  Bytes salt32;
  for (int i = 0; i < 32; ++i) salt32.push_back(static_cast<uint8_t>(i));
  auto w2 = derive_password_scalar(as_bytes("password"), salt32);
  ASSERT_TRUE(w2);
  EXPECT_EQ(hex_encode(*w2), "3a56860cc5bbdd5ceb8cc06556f30b4ac7a209b90a794fcbc81454faae3e087b");

  // Values on each limit and one past it: 4096 and 4097 for the password, 15 and 16, then 4096 and
  // 4097 for the salt. The views in cases point into these buffers, which therefore have to
  // outlive the loop.
  const Bytes p1(1, 'p'), p4096(4096, 'p'), p4097(4097, 'p');
  const Bytes s15(15, 1), s16(16, 1), s4096(4096, 1), s4097(4097, 1);
  struct Case {
    ByteView password, salt;
    bool ok;
  } cases[] = {{{}, s16, false},   {p4097, s16, false}, {p1, s15, false},
               {p1, s4097, false}, {p4096, s16, true},  {p1, s4096, true}};
  for (const Case& c : cases) {
    auto r = derive_password_scalar(c.password, c.salt);
    EXPECT_EQ(r.has_value(), c.ok) << c.password.size() << "/" << c.salt.size();
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), kPasswordOrSaltLengthInvalid);
    } else {
      ASSERT_EQ(r->size(), 32u);
      // The derivation adds 1 after reducing, so zero may never appear.
      EXPECT_NE(hex_encode(*r), std::string(64, '0'));
    }
  }
}

// The two results of one run, not yet verified, so the caller decides what each side is shown.
struct Pair {
  std::unique_ptr<Result> a, b;
};

// Both sides with their own parameters; finish only.
Pair run(ByteView wa, ByteView wb, const Context& ca, const Context& cb) {
  auto a = start(Role::kA, wa, ca);
  auto b = start(Role::kB, wb, cb);
  EXPECT_TRUE(a && b);
  // Both messages are fetched before either finish, because finish wipes the participant and
  // public_message would then return nothing.
  Bytes pa = (*a)->public_message(), pb = (*b)->public_message();
  auto ra = (*a)->finish(pb);
  auto rb = (*b)->finish(pa);
  // finish succeeds even when the two sides' inputs differ; the mismatch surfaces only in verify.
  EXPECT_TRUE(ra && rb);
  return {std::move(*ra), std::move(*rb)};
}

TEST(Spake2, AnyDifferenceFailsBothConfirmations) {
  // 32 bytes of 07 form a valid scalar: not zero, and below n, which starts with ff.
  const Bytes w(32, 7);
  Bytes w2 = w;
  // Changes the last byte from 7 to 6, giving another valid scalar.
  w2[31] ^= 1;
  // Each of these contexts differs from kCtx in the last letter of a single field.
  const Context other_a{as_bytes("Cadrem short-code joinex"), kCtx.identity_b, kCtx.aad};
  const Context other_b{kCtx.identity_a, as_bytes("Cadrem short-code creatox"), kCtx.aad};
  const Context other_aad{kCtx.identity_a, kCtx.identity_b, as_bytes("round datb")};

  {
    // The control case: equal inputs must confirm on both sides, otherwise the failures below
    // would prove nothing.
    Pair same = run(w, w, kCtx, kCtx);
    // Both confirmations are taken before the first verify, which clears the result it is called
    // on.
    Bytes ca = same.a->confirmation(), cb = same.b->confirmation();
    auto ka = same.a->verify(cb);
    auto kb = same.b->verify(ca);
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(ka->size(), kKeySize);
    EXPECT_EQ(*ka, *kb);
  }
  // One changed input per run, applied to B only. The aad variant is special: transcript and Ke
  // still agree, and only the confirmation keys differ.
  const std::pair<const Bytes*, const Context*> variants[] = {
      {&w2, &kCtx}, {&w, &other_a}, {&w, &other_b}, {&w, &other_aad}};
  for (auto [wb, cb] : variants) {
    Pair r = run(w, *wb, kCtx, *cb);
    Bytes ca = r.a->confirmation(), cbv = r.b->confirmation();
    // Each side has to notice the difference by itself, so both directions are checked.
    EXPECT_EQ(r.a->verify(cbv).error().text(), kConfirmationInvalid);
    EXPECT_EQ(r.b->verify(ca).error().text(), kConfirmationInvalid);
  }
  // A public message changed in transit: still a valid point, but another one.
  auto a = start(Role::kA, w, kCtx);
  auto b = start(Role::kB, w, kCtx);
  auto a2 = start(Role::kA, w, kCtx);
  ASSERT_TRUE(a && b && a2);
  auto ra = (*a)->finish((*b)->public_message());
  // B receives the share of a2 while A used its own, so the two sides differ in message A and in
  // the shared point.
  auto rb = (*b)->finish((*a2)->public_message());
  ASSERT_TRUE(ra && rb);
  Bytes ca = (*ra)->confirmation(), cb = (*rb)->confirmation();
  EXPECT_EQ((*ra)->verify(cb).error().text(), kConfirmationInvalid);
  EXPECT_EQ((*rb)->verify(ca).error().text(), kConfirmationInvalid);
}

TEST(Spake2, StartRefusals) {
  const Bytes w(32, 7);
  // The group order n itself, the smallest value above the allowed range 1..n-1.
  Bytes order = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  const Bytes w31(31, 7), zero(32, 0);
  const Bytes id1024(1024, 'i'), id1025(1025, 'i'), aad8176(8176, 'a'), aad8177(8177, 'a');
  // The row with role 0x00 and a 31-byte scalar breaks two rules at once and expects the role
  // error, which pins the order of the checks. The last row sits on the upper limits of both
  // identities and the aad and must be accepted.
  struct Case {
    uint8_t role;
    ByteView w;
    Context ctx;
    std::string_view code;  // empty: accepted
  } cases[] = {
      {0x43, w, kCtx, kRoleInvalid},
      {0x00, w31, kCtx, kRoleInvalid},
      {0x41, zero, kCtx, kScalarInvalid},
      {0x41, w31, kCtx, kScalarInvalid},
      {0x41, order, kCtx, kScalarInvalid},
      {0x41, w, {{}, kCtx.identity_b, {}}, kContextInvalid},
      {0x42, w, {kCtx.identity_a, {}, {}}, kContextInvalid},
      {0x41, w, {id1025, kCtx.identity_b, {}}, kContextInvalid},
      {0x41, w, {kCtx.identity_a, id1025, {}}, kContextInvalid},
      {0x41, w, {kCtx.identity_a, kCtx.identity_b, aad8177}, kContextInvalid},
      {0x41, w, {id1024, id1024, aad8176}, {}},
  };
  // Goes through start with its random ephemeral scalar, so a scalar error here can only come from
  // the password scalar.
  for (const Case& c : cases) {
    auto p = start(c.role, c.w, c.ctx);
    if (!c.code.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().text(), c.code);
    } else {
      ASSERT_TRUE(p) << p.error().text();
      EXPECT_EQ((*p)->public_message().size(), kPublicMessageSize);
    }
  }
  // The ephemeral scalar is checked like the password scalar.
  EXPECT_EQ(start_with(0x41, w, zero, kCtx).error().text(), kScalarInvalid);
}

TEST(Spake2, BadPeerMessagesEndTheParticipant) {
  const Bytes w(32, 7);
  auto b = start(Role::kB, w, kCtx);
  ASSERT_TRUE(b);
  // The same point in its 33-byte form, which fails on length before any decoding.
  Bytes compressed = *crypto::P256Point::decode((*b)->public_message())->encode_compressed();
  Bytes wrong_prefix = (*b)->public_message();
  // Keeps the 65 bytes but carries a prefix of the compressed form, so only the first-byte check
  // can refuse it.
  wrong_prefix[0] = 0x02;
  Bytes off_curve = (*b)->public_message();
  // For a given x only y and p - y lie on the curve, so flipping the lowest bit of y practically
  // always leaves it.
  off_curve[64] ^= 1;
  // An x of 32 ff bytes is larger than the field prime and is no valid coordinate.
  Bytes big_x(65, 0xff);
  big_x[0] = 0x04;
  struct Case {
    Bytes message;
    std::string_view code;
  } cases[] = {{compressed, kPublicMessageEncodingInvalid},
               {wrong_prefix, kPublicMessageEncodingInvalid},
               {Bytes(64, 4), kPublicMessageEncodingInvalid},
               {off_curve, kPublicMessageInvalid},
               {big_x, kPublicMessageInvalid}};
  for (const Case& c : cases) {
    EXPECT_EQ(validate_public_message(c.message).error().text(), c.code);
    // A fresh participant for each case, because the failed finish ends it.
    auto a = start(Role::kA, w, kCtx);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->finish(c.message).error().text(), c.code);
    EXPECT_TRUE((*a)->public_message().empty());
    // A well-formed message no longer helps: the participant is spent after one bad one.
    EXPECT_EQ((*a)->finish((*b)->public_message()).error().text(), kParticipantEnded);
  }
  // B was only read from in the loop, so its message is still there and valid.
  EXPECT_TRUE(validate_public_message((*b)->public_message()));
}

TEST(Spake2, ReflectionAndUnmaskedInfinity) {
  const Bytes w(32, 7);
  auto a = start(Role::kA, w, kCtx);
  ASSERT_TRUE(a);
  // The argument is evaluated before finish runs, so the participant receives its own message
  // intact.
  EXPECT_EQ((*a)->finish((*a)->public_message()).error().text(), kReflectionRejected);

  // With w = 1, a peer that sends N itself unmasks to the point at infinity.
  Bytes one(32, 0);
  // Scalars are big-endian, so the last byte makes this 1. A then subtracts 1*N from the peer's N,
  // which leaves infinity.
  one[31] = 1;
  // N is given compressed and encoded again below, because finish accepts only the 65-byte form.
  auto n = crypto::P256Point::decode(
      hex("03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49"));
  ASSERT_TRUE(n);
  auto a1 = start(Role::kA, one, kCtx);
  ASSERT_TRUE(a1);
  EXPECT_EQ((*a1)->finish(*n->encode_uncompressed()).error().text(), kUnmaskedPointInvalid);
  EXPECT_TRUE((*a1)->public_message().empty());
}

TEST(Spake2, SingleUse) {
  const Bytes w(32, 7);
  Pair r = run(w, w, kCtx, kCtx);
  // Saved now, since r.b is destroyed before the last use of cb.
  Bytes cb = r.b->confirmation();
  // A confirmation of the wrong length counts as a mismatch and uses up the only attempt, so the
  // correct one on the next line comes too late.
  EXPECT_EQ(r.a->verify(Bytes(31, 0)).error().text(), kConfirmationInvalid);
  EXPECT_EQ(r.a->verify(cb).error().text(), kResultEnded);
  EXPECT_TRUE(r.a->confirmation().empty());
  // The second call meets an already wiped result and must change nothing.
  r.b->destroy();
  r.b->destroy();
  EXPECT_TRUE(r.b->confirmation().empty());
  EXPECT_EQ(r.b->verify(cb).error().text(), kResultEnded);

  auto p = start(Role::kA, w, kCtx);
  ASSERT_TRUE(p);
  (*p)->destroy();
  (*p)->destroy();
  EXPECT_TRUE((*p)->public_message().empty());
  // The ended check comes before the message is examined, so the error is the ended code whatever
  // the bytes are.
  EXPECT_EQ((*p)->finish(Bytes(65, 4)).error().text(), kParticipantEnded);

  // Fresh ephemeral scalars: two starts with one password never share a public message.
  auto p1 = start(Role::kA, w, kCtx);
  auto p2 = start(Role::kA, w, kCtx);
  // Password scalar and role are equal, so the difference can come only from the random ephemeral
  // scalars.
  EXPECT_NE((*p1)->public_message(), (*p2)->public_message());
}

}  // namespace
}  // namespace cadrem::pairingcrypto
