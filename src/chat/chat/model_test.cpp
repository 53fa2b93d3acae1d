/*
 * Pins the canonical JSON, signatures and hashes of the chat records to fixed vectors, then checks
 * the validity rules of identities, members, manifests, messages, nicknames and profiles. The
 * vector tests build a record by hand with a fixed key, compare its text while unsigned, then sign
 * it and compare signature and hash. The rule tests start from a valid record, break one thing and
 * ask valid(). Wherever a content rule is under test the record is signed again after the edit,
 * because a stale signature would make valid() fail for the wrong reason.
 */
#include "chat/chat/model.h"

#include <gtest/gtest.h>

#include <functional>

#include "chat/chat/testing/records.h"
#include "chat/chat/text.h"
#include "core/encoding.h"
#include "crypto/crypto.h"

namespace cadrem::chat {
namespace {

using testing::identity;
using testing::sign_with;

// Dereferences the decoder's result unchecked, so pass only well-formed hex literals.
Bytes hx(std::string_view s) { return *hex_decode(s); }

// RFC 8032 test 1's key and RFC 7748's Alice as the exchange key.
Identity alice() {
  // Fixed keys make the signatures below reproducible. The storage key appears in none of the
  // expected texts; it only has the 32-byte length that a valid identity needs.
  Identity id;
  auto pair = crypto::ed25519_from_seed(
      hx("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  id.private_key = std::move(pair->private_key);
  id.exchange = SecretBytes(hx("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  id.storage = SecretBytes(32);
  id.name = "Alice";
  return id;
}

// The id that member() derives from the public half of Alice's key. It is 64 hex digits long and
// is repeated inside the expected JSON texts below.
constexpr std::string_view kAliceId =
    "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";

// Golden vectors: the bytes and signatures were computed outside this code base.
TEST(ChatModel, CanonicalManifestAndItsSignature) {
  Identity a = alice();
  Member me = a.member();
  EXPECT_EQ(me.id, kAliceId);
  Manifest m;
  m.id = "0123456789abcdef0123456789abcdef";
  m.kind = "group";
  m.name = "a<b & c>";
  m.owner = me.id;
  m.epoch = 1;
  m.members = {me};
  const std::string expected =
      R"({"id":"0123456789abcdef0123456789abcdef","kind":"group","name":"a\u003cb \u0026 c\u003e",)"
      R"("owner":"21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9","epoch":1,)"
      R"("previous":"","members":[{"id":"21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9",)"
      R"("name":"Alice","public":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",)"
      R"("exchange":"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="}],"signature":null})";
  EXPECT_EQ(canonical_json(m), expected);
  // What gets signed is a fixed prefix followed by the canonical text with a null signature. A
  // change to either would invalidate signatures made earlier.
  EXPECT_EQ(signed_text(m), "cadrem.chat.v1/" + expected);

  sign_with(m, a);
  EXPECT_EQ(
      base64_encode(*m.signature),
      "B6vTnqid6KDIzMzOdP+RkigjHr/zMsjcwAVzMULcWf8+d74sBJ+DBu0BOL4k822B8GromVpg0cXVlz8yeBDbBQ==");
  // Taken after signing, since the signature counts towards the hash: another signature gives
  // another hash.
  EXPECT_EQ(m.hash(), "0e0b7f5118e93b53836b502970219ac15ce89fafd1a61a0f8f1e9f6af858cca8");
  EXPECT_TRUE(m.valid());

  // The name signed as its literal characters, or the record without the "signature" key, is
  // not what was signed.
  const std::string escaped = R"(a\u003cb \u0026 c\u003e)";
  std::string literal = expected;
  literal.replace(literal.find(escaped), escaped.size(), "a<b & c>");
  std::string omitted = expected;
  // The 17 is the length of the removed text: one comma, 11 characters for the quoted key, one
  // colon and four for null.
  omitted.replace(omitted.find(R"(,"signature":null)"), 17, "");
  // Both signatures are made with Alice's real key over a slightly different text. The key is
  // right and the manifest is unchanged, so valid() can fail only because it rebuilds the
  // canonical text itself.
  for (const std::string& other : {literal, omitted}) {
    auto sig = crypto::ed25519_sign(a.private_key, as_bytes("cadrem.chat.v1/" + other));
    Manifest forged = m;
    forged.signature = Bytes(sig->begin(), sig->end());
    EXPECT_FALSE(forged.valid()) << other;
  }
}

TEST(ChatModel, CanonicalMessage) {
  Identity a = alice();
  Message msg;
  msg.id = "fedcba9876543210fedcba9876543210";
  msg.conversation = "0123456789abcdef0123456789abcdef";
  msg.author = std::string(kAliceId);
  msg.sequence = 2;
  msg.epoch = 1;
  msg.created = "2023-11-14T22:13:20.5Z";
  msg.body = "hi\n\"x\"\u2028\x01";
  msg.targets = {std::string(64, 'a')};
  // Overwrites the odd positions, turning 64 times 'a' into "abab...", a string with the length of
  // a member id.
  for (size_t i = 1; i < 64; i += 2) msg.targets[0][i] = 'b';
  EXPECT_EQ(
      canonical_json(msg),
      R"({"id":"fedcba9876543210fedcba9876543210","conversation":"0123456789abcdef0123456789abcdef",)"
      R"("author":"21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9","sequence":2,)"
      R"("epoch":1,"created":"2023-11-14T22:13:20.5Z","body":"hi\n\"x\"\u2028\u0001",)"
      R"("targets":["abababababababababababababababababababababababababababababababab"],"signature":null})");
  sign_with(msg, a);
  EXPECT_EQ(
      base64_encode(*msg.signature),
      "KoyYdHwDRxc/8U4+oYlJIJY7LZmyIiDerK7trcR9CpUYrejJKcqjpAF8JYO3VQry2jOGqwzktOcAYHCDZHWrCQ==");
  EXPECT_EQ(msg.hash(), "c93c9eb6949f553d738e8891d8ca81661188e918175101bbcbc17d09fcfe79e9");

  // An empty byte array is "", an absent one null; invalid UTF-8 is written as U+FFFD.
  Receipt r{"m", "h", "x\xff", Bytes{}};
  EXPECT_EQ(canonical_json(r), R"({"message":"m","hash":"h","member":"x\ufffd","signature":""})");
}

TEST(ChatModel, ReadersIgnoreUnknownKeysAndRoundTrip) {
  Identity a = identity("a");
  Identity b = identity("b");
  Manifest m = testing::manifest(a, {b.member()});
  Message msg = testing::message(a, m, "hello");
  std::string text = canonical_json(msg);
  // Inserts right after the opening brace, and the trailing comma keeps the text well-formed. The
  // nested object and array make the reader skip a whole value, not just a single token.
  text.insert(1, R"("future":{"x":[1,2]},)");
  Message back;
  ASSERT_TRUE(decode_json(as_bytes(text), back));
  // Comparing canonical texts compares all the fields they carry at once, and valid() then shows
  // that the signature survived too.
  EXPECT_EQ(canonical_json(back), canonical_json(msg));
  EXPECT_TRUE(back.valid(m));

  Manifest mb;
  ASSERT_TRUE(decode_json(as_bytes(canonical_json(m)), mb));
  EXPECT_EQ(mb.hash(), m.hash());
  EXPECT_TRUE(mb.valid());

  Identity ib;
  // An identity has its own encoder, which returns the text as SecretBytes because it contains
  // private keys.
  SecretBytes id_text = canonical_json_secret(a);
  ASSERT_TRUE(decode_json(id_text.view(), ib));
  EXPECT_TRUE(ib.valid());
  EXPECT_EQ(ib.member().id, a.member().id);

  // Trailing bytes after the record are refused.
  EXPECT_FALSE(decode_json(as_bytes(canonical_json(m) + "{}"), mb));
}

TEST(ChatModel, VerifyRefusesBadSizes) {
  Identity a = identity();
  Manifest m = testing::manifest(a, {});
  Member me = a.member();
  // Shows first that the full-size inputs verify, so the two refusals below come from the missing
  // byte alone: 31 of 32 key bytes, then 63 of 64 signature bytes.
  EXPECT_TRUE(verify(m, *m.signature, me.public_key));
  EXPECT_FALSE(verify(m, *m.signature, ByteView(me.public_key).first(31)));
  EXPECT_FALSE(verify(m, ByteView(*m.signature).first(63), me.public_key));
}

TEST(ChatModel, IdentityValidity) {
  Identity a = identity("name");
  EXPECT_TRUE(a.valid());
  Member me = a.member();
  // The private key holds the 32-byte seed followed by the 32-byte public key, so subspan(32) is
  // the public half from which the id is derived.
  EXPECT_EQ(me.id, key_id(a.private_key.view().subspan(32)));
  EXPECT_EQ(me.name, "name");
  EXPECT_EQ(me.exchange.size(), 32u);
  EXPECT_TRUE(valid_member(me));

  // Each case starts from a fresh clone so that it carries a single defect. Byte 40 lies in the
  // public half, which starts at byte 32.
  Identity mismatched = a.clone();
  mismatched.private_key[40] ^= 1;  // the public half no longer belongs to the seed
  EXPECT_FALSE(mismatched.valid());
  Identity long_name = a.clone();
  long_name.name = std::string(81, 'x');
  EXPECT_FALSE(long_name.valid());
  Identity short_storage = a.clone();
  short_storage.storage.resize(31);
  EXPECT_FALSE(short_storage.valid());

  Member bad = me;
  // Swaps the first digit for a different hex digit. The id stays well-formed but no longer
  // matches the public key.
  bad.id[0] = bad.id[0] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(valid_member(bad));
  bad = me;
  // A lone lead byte of a two-byte sequence, which is not valid UTF-8.
  bad.name = "\xc3";
  EXPECT_FALSE(valid_member(bad));
}

TEST(ChatModel, ManifestValidity) {
  Identity owner = identity("owner");
  std::vector<Identity> others;
  // Eight others plus the owner make nine members, one more than a manifest may have. The
  // members() helper below indexes this vector, so n must not exceed 8.
  for (int i = 0; i < 8; ++i) others.push_back(identity("m" + std::to_string(i)));
  auto members = [&](int n) {
    std::vector<Member> out;
    for (int i = 0; i < n; ++i) out.push_back(others[static_cast<size_t>(i)].member());
    return out;
  };
  // Takes a copy, so base stays untouched, and signs it as the owner. A refusal then comes from
  // the broken rule and not from the signature.
  auto resigned = [&](Manifest m) {
    sign_with(m, owner);
    return m;
  };
  // The name limit counts bytes, not characters: 40 two-byte characters are 80 bytes and pass, 41
  // are 82 bytes and fail.
  std::string e40, e41;
  for (int i = 0; i < 40; ++i) e40 += "\xc3\xa9";
  e41 = e40 + "\xc3\xa9";

  // The maker runs only in the loop at the end. The lambdas capture locals by reference, so those
  // locals must outlive the table.
  struct Case {
    std::string what;
    std::function<Manifest()> make;
    bool valid;
  };
  // The owner comes first and the other member second. The cases below rely on this order when
  // they erase the first entry or repeat members[1].
  const Manifest base = testing::manifest(owner, members(1));
  std::vector<Case> cases = {
      {"8 members", [&] { return testing::manifest(owner, members(7)); }, true},
      {"9 members", [&] { return testing::manifest(owner, members(8)); }, false},
      {"private of 2", [&] { return testing::manifest(owner, members(1), "private"); }, true},
      {"private of 3", [&] { return testing::manifest(owner, members(2), "private"); }, false},
      {"no members",
       [&] {
         Manifest m = base;
         m.members.clear();
         return resigned(m);
       },
       false},
      {"owner not a member",
       [&] {
         Manifest m = base;
         m.members.erase(m.members.begin());
         return resigned(m);
       },
       false},
      {"member twice",
       [&] {
         Manifest m = base;
         m.members.push_back(m.members[1]);
         return resigned(m);
       },
       false},
      {"name of 80 bytes",
       [&] { return testing::manifest(owner, {}, "group", std::string(80, 'n')); }, true},
      {"name of 81 bytes",
       [&] { return testing::manifest(owner, {}, "group", std::string(81, 'n')); }, false},
      {"40 two-byte characters", [&] { return testing::manifest(owner, {}, "group", e40); }, true},
      {"41 two-byte characters", [&] { return testing::manifest(owner, {}, "group", e41); }, false},
      {"name not UTF-8", [&] { return testing::manifest(owner, {}, "group", "\xff"); }, false},
      {"other kind", [&] { return testing::manifest(owner, {}, "Group"); }, false},
      {"epoch 0",
       [&] {
         Manifest m = base;
         m.epoch = 0;
         return resigned(m);
       },
       false},
      {"31-byte id",
       [&] {
         Manifest m = base;
         m.id.pop_back();
         return resigned(m);
       },
       false},
      {"signed by a member, not the owner",
       [&] {
         Manifest m = base;
         // others[0] is a real member of base, so this shows that membership does not entitle
         // anyone to sign the manifest.
         sign_with(m, others[0]);
         return m;
       },
       false},
      {"unsigned", [&] { return unsigned_copy(base); }, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.make().valid(), c.valid) << c.what;
}

TEST(ChatModel, EveryFieldChangesTheHash) {
  Identity owner = identity();
  Identity other = identity();
  const Manifest m = testing::manifest(owner, {other.member()});
  // The edits are not signed again, since only hashes are compared and validity plays no part.
  // Swapping two members must also change the hash, so member order is significant.
  std::vector<std::function<void(Manifest&)>> edits = {
      [](Manifest& x) { x.id[0] = 'z'; },
      [](Manifest& x) { x.kind = "private"; },
      [](Manifest& x) { x.name += "!"; },
      [](Manifest& x) { x.owner[0] = 'z'; },
      [](Manifest& x) { x.epoch = 2; },
      [](Manifest& x) { x.previous = "p"; },
      [](Manifest& x) { std::swap(x.members[0], x.members[1]); },
      [](Manifest& x) { x.members[1].name = "renamed"; },
      [](Manifest& x) { (*x.signature)[0] ^= 1; },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    Manifest x = m;
    edits[i](x);
    EXPECT_NE(x.hash(), m.hash()) << i;
  }
}

TEST(ChatModel, MessageValidity) {
  Identity a = identity("a");
  Identity b = identity("b");
  Identity c = identity("c");
  const Manifest m = testing::manifest(a, {b.member(), c.member()});
  // Edits first and signs afterwards, so the signature always matches the edited content and the
  // rule under test decides.
  auto with = [&](std::function<void(Message&)> edit) {
    Message msg = testing::message(a, m, "hello");
    edit(msg);
    sign_with(msg, a);
    return msg;
  };
  std::string ideographic_spaces = "\xe3\x80\x80\xe3\x80\x80";  // U+3000 twice
  struct Case {
    std::string what;
    Message msg;
    bool valid;
  };
  // Targets must be exactly the ids of the other members in sorted order: swapping two, adding the
  // author or dropping one each makes the message invalid. Body length is counted in bytes, with
  // 4000 as the last accepted value, and a body needs something besides white space, Unicode
  // spaces included.
  std::vector<Case> cases = {
      {"plain", with([](Message&) {}), true},
      {"4000 bytes", with([](Message& x) { x.body = std::string(4000, 'x'); }), true},
      {"4001 bytes", with([](Message& x) { x.body = std::string(4001, 'x'); }), false},
      {"spaces and line breaks", with([](Message& x) { x.body = " \n\r\t \n"; }), false},
      {"Unicode spaces only", with([&](Message& x) { x.body = ideographic_spaces; }), false},
      {"text inside white space", with([&](Message& x) { x.body = ideographic_spaces + " hi \n"; }),
       true},
      {"empty", with([](Message& x) { x.body.clear(); }), false},
      {"not UTF-8", with([](Message& x) { x.body = "hi \xff"; }), false},
      {"numeric zone", with([](Message& x) { x.created = "2023-11-14T23:13:20.123+01:00"; }), true},
      {"no fraction", with([](Message& x) { x.created = "2023-11-14T22:13:20Z"; }), true},
      {"not a time", with([](Message& x) { x.created = "yesterday"; }), false},
      {"targets unsorted", with([](Message& x) { std::swap(x.targets[0], x.targets[1]); }), false},
      {"author among targets", with([&](Message& x) {
         x.targets.push_back(a.member().id);
         // Sorted again so that the author's presence is the defect, not the order.
         std::sort(x.targets.begin(), x.targets.end());
       }),
       false},
      {"a target missing", with([](Message& x) { x.targets.pop_back(); }), false},
      {"sequence 0", with([](Message& x) { x.sequence = 0; }), false},
      {"other epoch", with([](Message& x) { x.epoch = 2; }), false},
      {"other conversation", with([](Message& x) { x.conversation = random_id(); }), false},
      {"31-byte id", with([](Message& x) { x.id.pop_back(); }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.msg.valid(m), c.valid) << c.what;

  // No rule alters a body; a forged signature or a non-member author fails.
  Message padded = with([](Message& x) { x.body = "  hi  "; });
  EXPECT_EQ(padded.body, "  hi  ");
  Message forged = testing::message(a, m, "hello");
  // Changed after signing and not signed again, so the signature covers the old body.
  forged.body = "changed";
  EXPECT_FALSE(forged.valid(m));
  Identity stranger = identity();
  Manifest theirs = testing::manifest(stranger, {a.member()});
  // Takes over the id of m so that a differing conversation id is not what gets the message
  // refused. The stranger's signature is genuine, but the stranger is not a member of m.
  theirs.id = m.id;
  EXPECT_FALSE(testing::message(stranger, theirs, "hi").valid(m));
}

TEST(ChatText, NicknameNormalisation) {
  // An empty out means that the nickname must be refused.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  std::string e40;
  for (int i = 0; i < 40; ++i) e40 += "\xc3\xa9";
  // White space is trimmed at both ends, U+3000 included, and inner spaces stay. The 80-byte limit
  // applies after trimming: a space, 80 letters and a space are 82 bytes and pass. U+0085 is
  // refused even at the end, not trimmed. Some literals are split in two because 'b' is a hex
  // digit and would otherwise be read as part of the escape before it.
  std::vector<Case> cases = {
      {"  Bob \xe3\x80\x80", "Bob"},
      {"a b", "a b"},
      {"a\tb", std::nullopt},
      {"a\xe2\x80\x8d"
       "b",
       std::nullopt},  // U+200D zero-width joiner
      {"a\xe2\x80\xae"
       "b",
       std::nullopt},               // U+202E right-to-left override
      {"a\xc2\x85", std::nullopt},  // U+0085, a C1 control
      {"a\x7f", std::nullopt},
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(81, 'x'), std::nullopt},
      {" " + std::string(80, 'x') + " ", std::string(80, 'x')},
      {e40, e40},
      {e40 + "\xc3\xa9", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = normalize_nickname(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_TRUE(r.error().is("CHAT_INVALID_DATA"));
    }
  }
}

TEST(ChatModel, ProfileValidity) {
  Identity a = identity();
  Member me = a.member();
  Profile p{"nickname.v1", me.id, me.public_key, "Bob", 5, std::nullopt};
  sign_with(p, a);
  EXPECT_TRUE(p.valid());
  // With resign the signature fits the edited profile, so the field rule must refuse it. Without
  // it the signature is stale and must cause the refusal itself.
  auto changed = [&](std::function<void(Profile&)> edit, bool resign) {
    Profile x = p;
    edit(x);
    if (resign) sign_with(x, a);
    return x.valid();
  };
  // A name that normalising would change is refused, not quietly trimmed to "Bob".
  EXPECT_FALSE(changed([](Profile& x) { x.name = " Bob"; }, true));
  EXPECT_FALSE(changed([](Profile& x) { x.kind = "nickname.v2"; }, true));
  EXPECT_FALSE(changed([](Profile& x) { x.revision = 0; }, true));
  EXPECT_FALSE(changed([](Profile& x) { x.member[0] ^= 1; }, true));
  EXPECT_FALSE(changed([](Profile& x) { x.name = "Eve"; }, false));
}

}  // namespace
}  // namespace cadrem::chat
