/*
 * Checks the crypto wrappers against published test vectors, by comparing hex text, and against
 * relations that must hold for freshly generated keys and scalars. Small helpers turn hex into
 * bytes, points and scalars and back, and record a failure instead of stopping when their input is
 * bad. Most groups pair correct results with refusals, where the error code is part of what is
 * checked. The certificate tests read the results back through OpenSSL itself, and the last test
 * checks that refusals leave nothing on the thread's OpenSSL error queue.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <string>

#include "core/encoding.h"
#include "crypto/x509.h"

namespace cadrem::crypto {
namespace {

// Bad hex records a failure and yields empty bytes, so the helper can be used inside an
// expression; ASSERT macros would need a function returning void.
Bytes h(std::string_view hex) {
  auto b = hex_decode(hex);
  EXPECT_TRUE(b) << hex;
  return b ? *b : Bytes{};
}
std::string hx(ByteView b) { return hex_encode(b); }
Bytes repeat(uint8_t v, size_t n) { return Bytes(n, v); }
// Both ends are included: range(0xf0, 0xf9) is ten bytes. The counter is an int because a uint8_t
// could never exceed a `to` of 0xff and the loop would not end.
Bytes range(uint8_t from, uint8_t to) {
  Bytes out;
  for (int v = from; v <= to; ++v) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// ---- SHA-2 ----

TEST(Sha2, NistVectors) {
  struct Case {
    std::string msg;
    const char* sha256;
    const char* sha512;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hx(sha256(as_bytes(c.msg))), c.sha256) << c.msg;
    EXPECT_EQ(hx(sha512(as_bytes(c.msg))), c.sha512) << c.msg;
  }
}

TEST(Sha2, IncrementalAcrossBlockBoundaries) {
  // One million 'a' (FIPS 180-2 appendix B.3), fed in chunks that straddle the 64-byte blocks.
  const std::string million(1'000'000, 'a');
  Sha256 s;
  // 997 is not a multiple of 64, so chunk ends fall inside blocks. 1003 full chunks cover 999,991
  // bytes and substr clips the last one to 9.
  for (size_t off = 0; off < million.size(); off += 997) {
    s.update(as_bytes(std::string_view(million).substr(off, 997)));
    // An empty update between chunks must not disturb the partly filled block.
    s.update({});
  }
  EXPECT_EQ(hx(s.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(hx(sha256(as_bytes(million))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // sum() reads the digest so far and leaves the running hash alone.
  s.update(as_bytes("ab"));
  // The object was finished just above, so matching the digest of "ab" alone also shows that
  // nothing of the million bytes is left in it.
  EXPECT_EQ(hx(s.sum()), hx(sha256(as_bytes("ab"))));
  s.update(as_bytes("c"));
  EXPECT_EQ(hx(s.sum()), hx(sha256(as_bytes("abc"))));
  // Two sum() calls came before this; the result is still the plain digest of "abc", so neither of
  // them finalised the running state.
  EXPECT_EQ(hx(s.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // After finish the object starts a new message.
  s.update(as_bytes("a"));
  s.update(as_bytes("bc"));
  EXPECT_EQ(hx(s.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- HMAC (RFC 4231) ----

TEST(Hmac, Rfc4231) {
  // Both MACs run on the same key and data, so each case carries two expected values.
  struct Case {
    const char* name;
    Bytes key;
    std::string data;
    const char* sha256;
    const char* sha512;
  };
  // The 131-byte key is longer than the 64-byte block of SHA-256 and the 128-byte block of
  // SHA-512, so both functions must hash it first. The keys of 20 and 4 bytes are padded instead.
  const Case cases[] = {
      {"case 1", repeat(0x0b, 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"case 2", to_bytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"case 6 (key longer than a block)", repeat(0xaa, 131),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hx(hmac_sha256(c.key, as_bytes(c.data))), c.sha256) << c.name;
    EXPECT_EQ(hx(hmac_sha512(c.key, as_bytes(c.data))), c.sha512) << c.name;
  }
  // An empty key is a valid HMAC key (padded with zeros), not a failure.
  EXPECT_EQ(hx(hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Only the answers are checked here; timing is not measured. Two empty views count as equal, and a
// shared prefix does not make up for a different length.
TEST(ConstantTimeEqual, ComparesLengthAndContents) {
  EXPECT_TRUE(constant_time_equal({}, {}));
  EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("ab")));
  EXPECT_FALSE(constant_time_equal(as_bytes(""), as_bytes("a")));
}

// ---- key derivation ----

TEST(Hkdf, Rfc5869Sha256) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    size_t length;
    const char* okm;
  };
  // Neither output length is a multiple of the 32-byte hash: 42 bytes take one full block and 10
  // bytes of a second, 82 take two blocks and 18 bytes of a third. This covers both the chaining
  // of blocks and the cut at the end.
  const Case cases[] = {
      {"test case 1", repeat(0x0b, 22), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"test case 2 (long inputs)", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"test case 3 (no salt, no info)",
       repeat(0x0b, 22),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = hkdf_sha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm) << c.name << ": " << okm.error().text();
    EXPECT_EQ(hx(*okm), c.okm) << c.name;
  }
}

TEST(Hkdf, Sha512MatchesExtractThenExpand) {
  // HKDF spelled out with HMAC-SHA-512 (RFC 5869 §2.2-2.3), two blocks of output.
  const Bytes ikm = repeat(0x0b, 22), salt = range(0x00, 0x0c), info = range(0xf0, 0xf9);
  // Extract step: the salt is the HMAC key and the input key material is the message, not the
  // other way round.
  const Digest512 prk = hmac_sha512(salt, ikm);
  Bytes t1_in = info;
  t1_in.push_back(0x01);
  const Digest512 t1 = hmac_sha512(prk, t1_in);
  // From the second block on, the input is the previous block, then info, then the block number.
  // The first block above has no predecessor and starts with info.
  Bytes t2_in(t1.begin(), t1.end());
  t2_in.insert(t2_in.end(), info.begin(), info.end());
  t2_in.push_back(0x02);
  const Digest512 t2 = hmac_sha512(prk, t2_in);
  Bytes expected(t1.begin(), t1.end());
  // 100 bytes of output are the 64 of the first block and 36 of the second.
  expected.insert(expected.end(), t2.begin(), t2.begin() + 36);

  auto okm = hkdf_sha512(ikm, salt, info, 100);
  ASSERT_TRUE(okm) << okm.error().text();
  EXPECT_EQ(hx(*okm), hx(expected));
}

TEST(Hkdf, RefusesOutputBeyondTheLimit) {
  // At most 255 blocks (RFC 5869 §2.3).
  EXPECT_TRUE(hkdf_sha256(as_bytes("k"), {}, {}, 255 * 32));
  // The block number is a single byte starting at 1, so 255 blocks of 32 bytes, 8160 in all, is
  // the most there can be. One byte more would need block 256.
  auto r = hkdf_sha256(as_bytes("k"), {}, {}, 255 * 32 + 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("CRYPTO_HKDF_FAILED"));
  // A length of zero is refused too, rather than answered with an empty key.
  EXPECT_TRUE(hkdf_sha512(as_bytes("k"), {}, {}, 0).error().is("CRYPTO_HKDF_FAILED"));
}

TEST(Pbkdf2, Rfc7914Section11) {
  // 64 bytes are two SHA-256 outputs, so the second block, derived with its own block index, is
  // checked as well.
  auto dk = pbkdf2_sha256(as_bytes("passwd"), as_bytes("salt"), 1, 64);
  ASSERT_TRUE(dk) << dk.error().text();
  EXPECT_EQ(hx(*dk),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_TRUE(
      pbkdf2_sha256(as_bytes("p"), as_bytes("s"), 0, 32).error().is("CRYPTO_PBKDF2_FAILED"));
}

TEST(Scrypt, Rfc7914Section12) {
  // Empty password and salt are legal input and must not be mistaken for missing arguments.
  auto dk = scrypt({}, {}, 16, 1, 1, 64);
  ASSERT_TRUE(dk) << dk.error().text();
  EXPECT_EQ(hx(*dk),
            "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
            "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");
  // N must be a power of two greater than one; r and p must be positive.
  for (auto [n, r, p] : {std::tuple<uint64_t, uint32_t, uint32_t>{15, 1, 1},
                         {1, 1, 1},
                         {0, 1, 1},
                         {16, 0, 1},
                         {16, 1, 0}}) {
    // Password, salt and output length are acceptable here, so the cost parameters are the only
    // reason left for a refusal.
    auto bad = scrypt(as_bytes("p"), as_bytes("s"), n, r, p, 32);
    ASSERT_FALSE(bad) << n << " " << r << " " << p;
    EXPECT_TRUE(bad.error().is("CRYPTO_SCRYPT_FAILED"));
  }
}

// ---- AES-256-GCM ----

struct GcmCase {
  // All fields but the name are hex text. Ciphertext and tag are kept apart here and joined by the
  // test, because seal returns them as one buffer.
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* aad;
  const char* ciphertext;
  const char* tag;
};

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13-16 (256-bit keys).
const char kKey15[] = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const char kNonce15[] = "cafebabefacedbaddecaf888";
// The plaintexts are 0, 16, 64 and 60 bytes long: nothing, one block, whole blocks, and a last
// block that is only partly filled. The tampering test takes its data from index 3, so the entry
// with additional data has to stay fourth.
const GcmCase kGcmCases[] = {
    {"test case 13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"test case 14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"test case 15", kKey15, kNonce15,
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"test case 16 (with AAD)", kKey15, kNonce15,
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, PublishedVectorsSealAndOpen) {
  for (const auto& c : kGcmCases) {
    auto gcm = AesGcm::create(h(c.key));
    ASSERT_TRUE(gcm) << c.name;
    auto sealed = gcm->seal(h(c.nonce), h(c.plaintext), h(c.aad));
    ASSERT_TRUE(sealed) << c.name << ": " << sealed.error().text();
    EXPECT_EQ(hx(*sealed), std::string(c.ciphertext) + c.tag) << c.name;
    // Opening uses the same object that has just sealed, which works because each direction has a
    // context of its own.
    auto opened = gcm->open(h(c.nonce), *sealed, h(c.aad));
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().text();
    EXPECT_EQ(hx(*opened), c.plaintext) << c.name;
  }
}

TEST(AesGcm, RefusesTamperingAndBadLengths) {
  // This entry has both text and additional data, so each of the inputs can be altered on its own
  // below.
  const GcmCase& c = kGcmCases[3];
  auto gcm = AesGcm::create(h(c.key));
  ASSERT_TRUE(gcm);
  const Bytes nonce = h(c.nonce), aad = h(c.aad);
  const Bytes sealed = *gcm->seal(nonce, h(c.plaintext), aad);

  // Works on a copy, so `sealed` stays intact for the other entries and for the final open that
  // must succeed.
  auto flipped = [&](size_t i) {
    Bytes b = sealed;
    b[i] ^= 0x01;
    return b;
  };
  Bytes other_nonce = nonce;
  other_nonce[11] ^= 0x80;
  Bytes other_aad = aad;
  other_aad.push_back(0);
  const struct {
    // Each entry spoils one input and leaves the other two correct, so a refusal can be pinned on
    // that input. The truncated one still has 75 bytes and passes the length check; it fails
    // because the last 16 bytes are no longer the tag. The one with 15 bytes is the longest that
    // cannot hold a tag at all.
    const char* name;
    Bytes nonce, sealed, aad;
  } bad[] = {
      {"ciphertext bit", nonce, flipped(0), aad},
      {"tag bit", nonce, flipped(sealed.size() - 1), aad},
      {"other nonce", other_nonce, sealed, aad},
      {"other aad", nonce, sealed, other_aad},
      {"no aad", nonce, sealed, {}},
      {"truncated", nonce, Bytes(sealed.begin(), sealed.end() - 1), aad},
      {"shorter than a tag", nonce, Bytes(sealed.begin(), sealed.begin() + 15), aad},
      {"empty", nonce, {}, aad},
      {"11-byte nonce", Bytes(nonce.begin(), nonce.end() - 1), sealed, aad},
      {"13-byte nonce",
       [&] {
         Bytes n = nonce;
         n.push_back(0);
         return n;
       }(),
       sealed, aad},
  };
  for (const auto& b : bad) {
    auto r = gcm->open(b.nonce, b.sealed, b.aad);
    ASSERT_FALSE(r) << b.name;
    // Wrong lengths and failed authentication share one code, so a caller cannot tell them apart
    // by it.
    EXPECT_EQ(r.error().code(), "CRYPTO_OPEN_FAILED") << b.name;
  }
  // A refused open leaves the object usable.
  auto again = gcm->open(nonce, sealed, aad);
  ASSERT_TRUE(again);
  // The failed calls left the decryption context in various unfinished states; setting the nonce
  // again is enough to recover.
  EXPECT_EQ(hx(*again), c.plaintext);

  // 11 and 13 sit on either side of the one accepted length, 12. OpenSSL can be set up for other
  // GCM nonce lengths, so the wrapper has to do the refusing.
  for (size_t n : {0, 8, 11, 13, 16}) {
    auto r = gcm->seal(Bytes(n, 0), as_bytes("x"), {});
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().code(), "CRYPTO_SEAL_FAILED");
  }
  // 16 bytes would be a proper AES-128 key, but only 32 are accepted; 31 and 33 are the nearest
  // misses.
  for (size_t n : {0, 16, 31, 33}) {
    auto r = AesGcm::create(Bytes(n, 1));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().code(), "CRYPTO_CIPHER_INIT_FAILED");
  }
}

// ---- Ed25519 (RFC 8032 §7.1) ----

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* name;
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  };
  const Case cases[] = {
      {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto pair = ed25519_from_seed(h(c.seed));
    ASSERT_TRUE(pair) << c.name;
    EXPECT_EQ(hx(pair->public_key), c.pub) << c.name;
    // The 64-byte private form is the seed followed by the public key, so it can be predicted from
    // the two hex strings.
    EXPECT_EQ(hx(pair->private_key), std::string(c.seed) + c.pub) << c.name;
    const Bytes msg = h(c.msg), seed = h(c.seed);
    // Ed25519 signatures are deterministic, so signing with the 64-byte form and with the bare
    // seed must give the same bytes as the vector.
    for (ByteView key : {pair->private_key.view(), ByteView(seed)}) {
      auto sig = ed25519_sign(key, msg);
      ASSERT_TRUE(sig) << c.name;
      EXPECT_EQ(hx(*sig), c.sig) << c.name;
    }
    const Bytes sig = h(c.sig);
    EXPECT_TRUE(ed25519_verify(h(c.pub), msg, sig)) << c.name;

    Bytes bad_sig = sig;
    // Byte 10 lies in the first half of the signature, the encoded point R.
    bad_sig[10] ^= 0x04;
    EXPECT_FALSE(ed25519_verify(h(c.pub), msg, bad_sig)) << c.name;
    Bytes bad_msg = msg;
    // An added zero byte must count as part of the message.
    bad_msg.push_back(0);
    EXPECT_FALSE(ed25519_verify(h(c.pub), bad_msg, sig)) << c.name;
    // A signature of 63 bytes, and a public key of 31 below, simply do not verify; ed25519_verify
    // has no error to return.
    EXPECT_FALSE(ed25519_verify(h(c.pub), msg, ByteView(sig).first(63))) << c.name;
    const Bytes pub = h(c.pub);
    EXPECT_FALSE(ed25519_verify(ByteView(pub).first(31), msg, sig)) << c.name;
  }
}

TEST(Ed25519, RefusesMalformedKeys) {
  EXPECT_EQ(ed25519_from_seed(Bytes(31, 1)).error().code(), "CRYPTO_KEY_INVALID");
  // 33 bytes is neither a seed nor the 64-byte form.
  EXPECT_EQ(ed25519_sign(Bytes(33, 1), as_bytes("m")).error().code(), "CRYPTO_KEY_INVALID");
  // A 64-byte key whose public half belongs to another seed.
  Ed25519KeyPair a = ed25519_generate(), b = ed25519_generate();
  // The result is 64 bytes long, so only the mismatch can cause the refusal. It matters because
  // signatures on one message under different public halves share a nonce, which gives the private
  // scalar away.
  SecretBytes mixed(a.private_key.view().first(32));
  mixed.append(b.public_key);
  EXPECT_EQ(ed25519_sign(mixed, as_bytes("m")).error().code(), "CRYPTO_KEY_INVALID");

  EXPECT_NE(hx(a.public_key), hx(b.public_key));
  auto sig = ed25519_sign(a.private_key, as_bytes("m"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519_verify(a.public_key, as_bytes("m"), *sig));
  // The signature is good, but only under the key that made it.
  EXPECT_FALSE(ed25519_verify(b.public_key, as_bytes("m"), *sig));
}

// ---- X25519 (RFC 7748) ----

TEST(X25519, Rfc7748Vectors) {
  // §5.2
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  // The inputs are raw scalars and u-coordinates, used without deriving a key pair first.
  for (auto [scalar, u, out] : cases) {
    auto shared = x25519(h(scalar), h(u));
    ASSERT_TRUE(shared) << scalar;
    EXPECT_EQ(hx(*shared), out);
  }

  // §6.1
  auto alice =
      x25519_from_private(h("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob =
      x25519_from_private(h("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hx(alice->public_key),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hx(bob->public_key),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* k = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must arrive at
  // the same secret.
  EXPECT_EQ(hx(*x25519(alice->private_key, bob->public_key)), k);
  EXPECT_EQ(hx(*x25519(bob->private_key, alice->public_key)), k);
}

TEST(X25519, RefusesLowOrderPointsAndBadLengths) {
  X25519KeyPair a = x25519_generate(), b = x25519_generate();
  EXPECT_EQ(hx(*x25519(a.private_key, b.public_key)), hx(*x25519(b.private_key, a.public_key)));

  // X25519 coordinates are little-endian, so a 1 in the first byte is u = 1. Like u = 0, it is a
  // low-order point that leads to an all-zero secret whatever the private key, hence the refusal.
  // The other two peers have wrong lengths.
  Bytes one(32, 0);
  one[0] = 1;
  for (const Bytes& peer : {Bytes(32, 0), one, Bytes(31, 9), Bytes(33, 9)}) {
    auto r = x25519(a.private_key, peer);
    ASSERT_FALSE(r) << hx(peer);
    EXPECT_EQ(r.error().code(), "CRYPTO_KEY_AGREEMENT_FAILED");
  }
  // The same kind of fault has a different code in each function: a private key of the wrong
  // length is an agreement failure for x25519 and an invalid key for x25519_from_private.
  EXPECT_EQ(x25519(Bytes(31, 1), b.public_key).error().code(), "CRYPTO_KEY_AGREEMENT_FAILED");
  EXPECT_EQ(x25519_from_private(Bytes(16, 1)).error().code(), "CRYPTO_KEY_INVALID");
}

// ---- P-256 ----

const char kOrder[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// Coordinates must be below this value, scalars below kOrder; the two bounds are different numbers
// and are not interchangeable.
const char kPrime[] = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
// 130 hex digits: 2 for the prefix, 64 for x, 64 for y. DecodeRefusals cuts it at these offsets,
// so substr(2) is x and y, substr(2, 64) is x alone and substr(66) is y alone.
const char kGenerator[] =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// RFC 9382 for P-256, compressed.
const char kM[] = "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f";
const char kN[] = "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49";

// A bad encoding is recorded as a failure and replaced by infinity, so that the calling expression
// can still be evaluated.
P256Point point(std::string_view hex) {
  auto p = P256Point::decode(h(hex));
  EXPECT_TRUE(p) << hex;
  return p ? *p : P256Point::infinity();
}
// Falls back to zero, which is what reducing an empty input gives.
P256Scalar scalar(std::string_view hex) {
  auto s = P256Scalar::from_bytes(h(hex));
  EXPECT_TRUE(s) << hex;
  return s ? *s : P256Scalar::from_bytes_mod_order({});
}
// A point that cannot be encoded becomes its error text in angle brackets. That never equals a hex
// string, so a comparison fails and prints the reason.
std::string enc(const P256Point& p) {
  auto e = p.encode_uncompressed();
  return e ? hx(*e) : "<" + e.error().text() + ">";
}

TEST(P256, EncodingRoundTrips) {
  EXPECT_EQ(enc(P256Point::generator()), kGenerator);
  for (const char* hex : {kM, kN}) {
    P256Point p = point(hex);
    EXPECT_EQ(hx(*p.encode_compressed()), hex);
    // The point goes from compressed to uncompressed and back. One constant has prefix 02 and the
    // other 03, so y is recovered for both parities.
    P256Point q = point(enc(p));
    EXPECT_TRUE(p == q);
    EXPECT_EQ(hx(*q.encode_compressed()), hex);
  }
  EXPECT_FALSE(point(kM) == point(kN));
}

TEST(P256, Rfc9382Shares) {
  // pA = x·G + w·M, pB = y·G + w·N and K = x·(pB − w·N) = y·(pA − w·M) from RFC 9382 appendix B.
  struct Case {
    // Scalars are 32 bytes of hex and points 65 bytes in uncompressed form, named as in the
    // equations above.
    const char *w, *x, *pa, *y, *pb, *k;
  };
  const Case cases[] = {
      {"2ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97dca461b1a5f",
       "43dd0fd7215bdcb482879fca3220c6a968e66d70b1356cac18bb26c84a78d729",
       "04a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470f9"
       "010153ac33d0d5f2047ffdb1a3e42c9b4e6be662766e1eeb4116988ede5f912c",
       "dcb60106f276b02606d8ef0a328c02e4b629f84f89786af5befb0bc75b6e66be",
       "0406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf4367a420676d0"
       "9857ccbc522686c83d1852abfa8ed6e4a1155cf8f1543ceca528afb591a1e0b7",
       "0412af7e89717850671913e6b469ace67bd90a4df8ce45c2af19010175e37eed69"
       "f75897996d539356e2fa6a406d528501f907e04d97515fbe83db277b715d3325"},
      {"7bf46c454b4c1b25799527d896508afd5fc62ef4ec59db1efb49113063d70cca",
       "8cef65df64bb2d0f83540c53632de911b5b24b3eab6cc74a97609fd659e95473",
       "04a65b367a3f613cf9f0654b1b28a1e3a8a40387956c8ba6063e8658563890f46c"
       "a1ef6a676598889fc28de2950ab8120b79a5ef1ea4c9f44bc98f585634b46d66",
       "d7a66f64074a84652d8d623a92e20c9675c61cb5b4f6a0063e4648a2fdc02d53",
       "04589f13218822710d98d8b2123a079041052d9941b9cf88c6617ddb2fcc049466"
       "2eea8ba6b64692dc318250030c6af045cb738bc81ba35b043c3dcb46adf6f58d",
       "041a3c03d51b452537ca2a1fea6110353c6d5ed483c4f0f86f4492ca3f378d40a9"
       "94b4477f93c64d928edbbcd3e85a7c709b7ea73ee97986ce3d1438e135543772"},
  };
  const P256Point m = point(kM), n = point(kN);
  for (const auto& c : cases) {
    const P256Scalar w = scalar(c.w), x = scalar(c.x), y = scalar(c.y);
    EXPECT_EQ(enc(P256Point::mul_base(x).add(m.mul(w))), c.pa);
    EXPECT_EQ(enc(P256Point::mul_base(y).add(n.mul(w))), c.pb);
    // The shares are decoded from the vector instead of reusing the points just computed, as a
    // peer would receive them.
    const P256Point pa = point(c.pa), pb = point(c.pb);
    // Subtraction is done in two ways: here the product is negated as a point, on the next line w
    // is negated as a scalar. Both must lead to the same k.
    EXPECT_EQ(enc(pb.add(n.mul(w).negate()).mul(x)), c.k);
    EXPECT_EQ(enc(pa.add(m.mul(w.negate())).mul(y)), c.k);
  }
}

TEST(P256, DecodeRefusals) {
  const std::string g = kGenerator;
  std::string off_curve = g;
  // Changing the last digit alters y by one. For a given x only y and p − y are on the curve, so
  // the new pair is not.
  off_curve.back() = off_curve.back() == '5' ? '4' : '5';
  const struct {
    // The prefix has to agree with the length, so swapping prefixes between the 33-byte and
    // 65-byte forms is refused. The generator's y is odd, which makes the 0x07 entry a consistent
    // hybrid encoding that must fail on its prefix alone. An x equal to the field prime must be
    // refused, not reduced to 0.
    const char* name;
    std::string hex;
  } bad[] = {
      {"off the curve", off_curve},
      {"hybrid prefix 0x06", "06" + g.substr(2)},
      {"hybrid prefix 0x07", "07" + g.substr(2)},
      {"prefix 0x05", "05" + g.substr(2)},
      {"compressed prefix on 65 bytes", "02" + g.substr(2)},
      {"uncompressed prefix on 33 bytes", "04" + g.substr(2, 64)},
      {"64 bytes, no prefix", g.substr(2)},
      {"66 bytes", g + "00"},
      {"empty", ""},
      {"infinity (one zero byte)", "00"},
      {"all-zero coordinates", "04" + std::string(128, '0')},
      {"x equal to the field prime", std::string("02") + kPrime},
      {"x of the generator plus p", "04" + std::string(kPrime) + g.substr(66)},
  };
  for (const auto& b : bad) {
    auto r = P256Point::decode(h(b.hex));
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().code(), "CRYPTO_POINT_INVALID") << b.name;
  }
}

TEST(P256, GroupIdentities) {
  const P256Point g = P256Point::generator(), inf = P256Point::infinity();
  // The scalars are new on each run, so the identities below are tested on more than a few fixed
  // values.
  const P256Scalar a = P256Scalar::random(), b = P256Scalar::random();
  const P256Scalar zero = P256Scalar::from_bytes_mod_order({});
  const P256Point p = P256Point::mul_base(a);

  EXPECT_TRUE(inf.is_infinity());
  EXPECT_FALSE(inf.encode_uncompressed());
  // Infinity has no x and y, so neither form can express it.
  EXPECT_EQ(inf.encode_compressed().error().code(), "CRYPTO_POINT_INVALID");
  // A point plus its negative has no finite sum, a case the ordinary addition formula cannot
  // handle.
  EXPECT_TRUE(p.add(p.negate()).is_infinity());
  EXPECT_TRUE(p.add(inf) == p);
  EXPECT_TRUE(inf.add(p) == p);
  // Adding a point to itself needs the doubling formula, as the slope between two equal points is
  // undefined.
  EXPECT_TRUE(p.add(p) == p.mul(P256Scalar::from_bytes_mod_order(h("02"))));
  // Scalar addition matches point addition: (a + b)·G = a·G + b·G. The next line does the same for
  // products, (a·b)·G = b·(a·G).
  EXPECT_TRUE(P256Point::mul_base(a.add(b)) == p.add(P256Point::mul_base(b)));
  EXPECT_TRUE(P256Point::mul_base(a.mul(b)) == p.mul(b));
  EXPECT_TRUE(P256Point::mul_base(a.negate()) == p.negate());
  // The general multiplication and the one fixed to the generator must agree.
  EXPECT_TRUE(g.mul(a) == p);
  EXPECT_TRUE(P256Point::mul_base(zero).is_infinity());
  EXPECT_TRUE(inf.mul(a).is_infinity());
  std::string n_minus_1 = kOrder;
  // The order ends in the digit 1, so putting 0 there gives n − 1. Adding G to (n − 1)·G then
  // makes n·G, which is infinity.
  n_minus_1.back() = '0';
  EXPECT_TRUE(g.mul(scalar(n_minus_1)).add(g).is_infinity());
  EXPECT_TRUE(g.mul(scalar(n_minus_1)) == g.negate());
  // Copies are independent values.
  P256Point c = p;
  // If the copy shared its state with `p`, this assignment could change `p` too.
  c = c.add(g);
  EXPECT_FALSE(c == p);
  EXPECT_TRUE(c.add(g.negate()) == p);
}

TEST(P256, Scalars) {
  const P256Scalar a = P256Scalar::random();
  EXPECT_FALSE(a.is_zero());
  EXPECT_EQ(a.to_bytes().size(), 32u);
  EXPECT_TRUE(a.add(a.negate()).is_zero());
  // The negative of zero has to be zero, not n, which would be outside the range of a scalar.
  EXPECT_TRUE(P256Scalar::from_bytes_mod_order({}).negate().is_zero());

  // The order itself is the smallest value refused; n − 1, tested below, is the largest accepted.
  auto r = P256Scalar::from_bytes(h(kOrder));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "CRYPTO_SCALAR_INVALID");
  EXPECT_EQ(P256Scalar::from_bytes(Bytes(32, 0xff)).error().code(), "CRYPTO_SCALAR_INVALID");
  EXPECT_EQ(P256Scalar::from_bytes(Bytes(33, 0x01)).error().code(), "CRYPTO_SCALAR_INVALID");

  std::string n_minus_1 = kOrder;
  n_minus_1.back() = '0';
  const P256Scalar m1 = scalar(n_minus_1);
  // Converting to bytes and back loses nothing at the top of the range.
  EXPECT_EQ(hx(m1.to_bytes()), n_minus_1);
  // (n−1) + 2 = 1 and (n−1)·(n−1) = 1 modulo n.
  const P256Scalar two = P256Scalar::from_bytes_mod_order(h("02"));
  EXPECT_EQ(hx(m1.add(two).to_bytes()), std::string(63, '0') + "1");
  EXPECT_EQ(hx(m1.mul(m1).to_bytes()), std::string(63, '0') + "1");
  // The negative of n − 1 is n − (n − 1) = 1.
  EXPECT_EQ(hx(m1.negate().to_bytes()), std::string(63, '0') + "1");

  // Reduction: n mod n = 0, (n + 5) mod n = 5, a 64-byte value reduces too.
  EXPECT_TRUE(P256Scalar::from_bytes_mod_order(h(kOrder)).is_zero());
  Bytes n_plus_5 = h(kOrder);
  // The last byte goes from 0x51 to 0x56, so there is no carry into the next one.
  n_plus_5.back() += 5;
  EXPECT_EQ(hx(P256Scalar::from_bytes_mod_order(n_plus_5).to_bytes()), std::string(63, '0') + "5");
  Bytes wide(32, 0);
  Bytes order = h(kOrder);
  // With 32 zero bytes in front, the number is still n, now 64 bytes long.
  wide.insert(wide.end(), order.begin(), order.end());
  EXPECT_TRUE(P256Scalar::from_bytes_mod_order(wide).is_zero());
  wide.insert(wide.begin(), 0x01);  // 2^(8·64) mod n is not zero
  // The n in the low half reduces away and 2^512 mod n remains. It cannot be zero, because n is an
  // odd prime and does not divide a power of two.
  EXPECT_FALSE(P256Scalar::from_bytes_mod_order(wide).is_zero());

  // Short big-endian input is a small value.
  EXPECT_EQ(hx(scalar("0102").to_bytes()), std::string(60, '0') + "0102");
}

// ---- certificates ----

TEST(Certificate, SelfSignedP256) {
  const auto validity = std::chrono::hours(24 * 30);
  auto cert = Certificate::self_signed_p256("cadrem-test", validity);
  ASSERT_TRUE(cert) << cert.error().text();
  // `x` is borrowed from `cert` and must not be freed here.
  X509* x = cert->x509();
  ASSERT_NE(x, nullptr);
  ASSERT_NE(cert->private_key(), nullptr);

  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  // Verifying with the certificate's own public key is what shows it to be self-signed.
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
  EXPECT_EQ(X509_check_private_key(x, cert->private_key()), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "cadrem-test");

  // Validity: from one day ago for `validity`.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  // ASN1_TIME_diff splits the distance into days and seconds, so they are joined again. 720 hours
  // plus the day of backdating make 2,678,400 seconds, or 31 days.
  EXPECT_EQ(days * 86400 + secs, 86400 + validity.count() * 3600);
  // A null start time means now. The start of validity lies in the past, so the result is
  // negative; five seconds are allowed for the time since the certificate was made.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(x)), 1);
  EXPECT_NEAR(days * 86400 + secs, -86400, 5);

  // Serial: positive, at most 16 bytes, different each time.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  EXPECT_NE(ASN1_STRING_type(serial), V_ASN1_NEG_INTEGER);
  EXPECT_LE(ASN1_STRING_length(serial), 16);
  // Name and validity are the same as before, so a different serial cannot come from the inputs.
  auto other = Certificate::self_signed_p256("cadrem-test", validity);
  ASSERT_TRUE(other);
  EXPECT_NE(ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(other->x509())), 0);
  EXPECT_NE(hx(cert->fingerprint_sha256()), hx(other->fingerprint_sha256()));

  // Fingerprint: SHA-256 over the DER, the same after a round trip through DER.
  const Bytes der = cert->der();
  EXPECT_EQ(hx(cert->fingerprint_sha256()), hx(sha256(der)));
  auto parsed = Certificate::from_der(der);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->fingerprint_sha256(), cert->fingerprint_sha256());
  // Encoding the parsed certificate again must give the same bytes, or its fingerprint would
  // change.
  EXPECT_EQ(parsed->der(), der);
  // The DER form carries the certificate only, so the private key does not survive the round trip.
  EXPECT_EQ(parsed->private_key(), nullptr);

  const std::string text = fingerprint_text(cert->fingerprint_sha256());
  // Each byte takes two digits and a colon, except that no colon follows the last: 32 · 3 − 1 =
  // 95.
  ASSERT_EQ(text.size(), 32u * 3 - 1) << text;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    // Positions 2, 5, 8 and so on up to 92 hold the colons; the rest must be uppercase hex digits.
    if (i % 3 == 2) {
      EXPECT_EQ(ch, ':') << text;
    } else {
      EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << text;
    }
  }
  std::string digits;
  for (char ch : text) {
    if (ch != ':') digits.push_back(ch);
  }
  // Without the colons, the text must decode to the very digest it was made from.
  auto decoded = hex_decode(digits);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(hx(*decoded), hx(cert->fingerprint_sha256()));
}

TEST(Certificate, SelfSignedEd25519) {
  Ed25519KeyPair pair = ed25519_generate();
  const auto now = std::chrono::system_clock::now();
  auto cert = Certificate::self_signed_ed25519(pair.private_key, now - std::chrono::hours(1),
                                               now + std::chrono::hours(24));
  ASSERT_TRUE(cert) << cert.error().text();
  X509* x = cert->x509();
  EXPECT_EQ(X509_get_signature_nid(x), NID_ED25519);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
  EXPECT_EQ(X509_check_private_key(x, cert->private_key()), 1);
  auto pub = cert->ed25519_public_key();
  ASSERT_TRUE(pub);
  EXPECT_EQ(hx(*pub), hx(pair.public_key));

  // Subject and issuer are both empty, unlike the P-256 certificate, which carries a common name.
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(x)), 0);
  // Equality means this usage and no other. OpenSSL returns all bits set when the extension is
  // absent, so a missing one fails here as well.
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  // The last argument starts the search at the beginning, and a result of -1 means the extension
  // was not found.
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_ext_key_usage, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  // From one hour before now to 24 hours after it is 25 hours, which arrives as 1 day and 3600
  // seconds.
  EXPECT_EQ(days * 86400 + secs, 25 * 3600);

  // Serial below 2^120: at most 15 significant bytes (plus a sign byte).
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_LE(BN_num_bits(serial), 120);
  EXPECT_FALSE(BN_is_negative(serial));
  // ASN1_INTEGER_to_BN allocates a new number when given null, so the test has to free it.
  BN_free(serial);

  // The DER form parses back to the same key; a P-256 certificate has no Ed25519 key.
  auto parsed = Certificate::from_der(cert->der());
  ASSERT_TRUE(parsed);
  // Both sides are optional; `pub` is known to hold a key, so equality also shows that the parsed
  // side has one.
  EXPECT_EQ(parsed->ed25519_public_key(), pub);
  auto p256 = Certificate::self_signed_p256("x", std::chrono::hours(1));
  ASSERT_TRUE(p256);
  EXPECT_FALSE(p256->ed25519_public_key());

  // A key whose public half is not its seed's, or of the wrong size, is refused.
  SecretBytes bad = pair.private_key.clone();
  // Byte 63 is the last of the public half. The seed is unchanged and the length is right, so only
  // the comparison of the two halves can refuse this key.
  bad[63] ^= 1;
  EXPECT_TRUE(Certificate::self_signed_ed25519(bad, now, now + std::chrono::hours(1))
                  .error()
                  .is("CRYPTO_KEY_INVALID"));
  EXPECT_TRUE(Certificate::self_signed_ed25519(Bytes(31), now, now + std::chrono::hours(1))
                  .error()
                  .is("CRYPTO_KEY_INVALID"));
}

TEST(Certificate, FromX509TakesItsOwnReference) {
  auto cert = Certificate::self_signed_p256("peer", std::chrono::hours(1));
  ASSERT_TRUE(cert);
  // Kept as a value, because `cert` is about to be replaced and the digest is needed for
  // comparison afterwards.
  const Digest256 fp = cert->fingerprint_sha256();
  X509* raw = cert->x509();
  // This reference keeps `raw` usable after the assignment below releases the one held by `cert`.
  X509_up_ref(raw);
  cert = Certificate::self_signed_p256("other", std::chrono::hours(1));  // drops the first one
  Certificate shared = Certificate::from_x509(raw);
  X509_free(raw);  // the wrapper holds its own reference
  EXPECT_EQ(shared.fingerprint_sha256(), fp);
  // A certificate made from a bare X509 has no private key to offer.
  EXPECT_EQ(shared.private_key(), nullptr);
  Certificate copy = shared;
  // Copying a Certificate shares the same X509 object instead of duplicating it.
  EXPECT_EQ(copy.x509(), shared.x509());
}

TEST(Certificate, FromDerRefusals) {
  auto cert = Certificate::self_signed_p256("x", std::chrono::hours(1));
  ASSERT_TRUE(cert);
  const Bytes der = cert->der();
  Bytes trailing = der;
  // OpenSSL's parser stops at the end of the structure and ignores what follows, so from_der must
  // itself check that all input was used.
  trailing.push_back(0);
  Bytes bad_tag = der;
  // A certificate starts with the SEQUENCE tag 0x30; 0x31 is a SET. The rest of the bytes are
  // untouched.
  bad_tag[0] = 0x31;
  const struct {
    const char* name;
    Bytes der;
  } bad[] = {
      {"empty", {}},
      {"garbage", to_bytes("not a certificate")},
      {"truncated", Bytes(der.begin(), der.end() - 1)},
      {"trailing byte", trailing},
      {"wrong outer tag", bad_tag},
  };
  for (const auto& b : bad) {
    auto r = Certificate::from_der(b.der);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().code(), "CRYPTO_CERTIFICATE_INVALID") << b.name;
  }
}

TEST(Certificate, FingerprintText) {
  EXPECT_EQ(fingerprint_text({}), "");
  // Leading zeros are kept, so each byte always takes two digits.
  EXPECT_EQ(fingerprint_text(h("00ab0f")), "00:AB:0F");
  EXPECT_EQ(fingerprint_text(h("ff")), "FF");
}

// A refusal must not leave entries on the thread's OpenSSL error queue, where a later
// SSL_get_error on the same thread would find them.
TEST(ErrorQueue, RefusalsLeaveItEmpty) {
  // Entries left by earlier tests on this thread would otherwise be blamed on the first call
  // below.
  ERR_clear_error();
  auto gcm = AesGcm::create(Bytes(32, 7));
  ASSERT_TRUE(gcm);
  const struct {
    // Each function returns true when the wrapper refused, as it should. The inputs get past the
    // length checks shown for them where there are any, except for hkdf, whose 100,000 bytes
    // exceed the limit of 8160.
    const char* name;
    std::function<bool()> refused;
  } calls[] = {
      {"open", [&] { return !gcm->open(Bytes(12, 0), Bytes(32, 1), {}); }},
      {"verify", [] { return !ed25519_verify(Bytes(32, 0xff), {}, Bytes(64, 1)); }},
      {"x25519", [] { return !x25519(Bytes(32, 1), Bytes(32, 0)); }},
      {"decode", [] { return !P256Point::decode(h(std::string("02") + kPrime)); }},
      {"from_der", [] { return !Certificate::from_der(to_bytes("0\x03\x02\x01")); }},
      {"hkdf", [] { return !hkdf_sha256(as_bytes("k"), {}, {}, 100000); }},
  };
  for (const auto& c : calls) {
    EXPECT_TRUE(c.refused()) << c.name;
    // Peeking does not remove an entry, so one that was left behind also fails the calls after it;
    // the first name reported is the one to look at.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace cadrem::crypto
