// The record layer against OpenSSL's own: two OpenSSL DTLS sessions over memory, and this layer's
// records read by OpenSSL and OpenSSL's read by this layer, for every suite it protects.
#include "peer/rtc/dtls_record.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "crypto/x509.h"

namespace cadrem::rtc::detail {
namespace {

int accept_any(int, X509_STORE_CTX*) { return 1; }

struct Session {
  crypto::Certificate cert = *crypto::Certificate::self_signed_p256("x", std::chrono::hours(1));
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  Session(bool client, const char* suite) {
    ctx = SSL_CTX_new(DTLS_method());
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, suite);
    SSL_CTX_use_certificate(ctx, cert.x509());
    SSL_CTX_use_PrivateKey(ctx, cert.private_key());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any);
    ssl = SSL_new(ctx);
    BIO* r = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(r, -1);
    BIO* w = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, r, w);
    SSL_set_mtu(ssl, 1200);
    if (client) {
      SSL_set_connect_state(ssl);
    } else {
      SSL_set_accept_state(ssl);
    }
  }
  ~Session() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  // What this session wrote, datagram by datagram (memory BIOs keep no boundaries, so one
  // record's worth: every test record fits one datagram).
  Bytes take() {
    Bytes out(20000);
    const int n = BIO_read(SSL_get_wbio(ssl), out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  void give(ByteView d) { BIO_write(SSL_get_rbio(ssl), d.data(), static_cast<int>(d.size())); }
};

void handshake(Session& c, Session& s) {
  for (int i = 0; i < 20 && !(SSL_is_init_finished(c.ssl) && SSL_is_init_finished(s.ssl)); ++i) {
    SSL_do_handshake(c.ssl);
    s.give(c.take());
    SSL_do_handshake(s.ssl);
    c.give(s.take());
  }
}

Bytes payload(size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

TEST(DtlsRecord, SealsAndOpensTheRecordsOpenSslReadsAndWrites) {
  struct Case {
    const char* suite;
    RecordAead aead;
  };
  const std::vector<Case> cases = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", RecordAead::kAes128Gcm},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", RecordAead::kAes256Gcm},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", RecordAead::kChacha20Poly1305},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    Session client(true, c.suite), server(false, c.suite);
    handshake(client, server);
    ASSERT_TRUE(SSL_is_init_finished(client.ssl) && SSL_is_init_finished(server.ssl));
    auto ck = session_keys(client.ssl), sk = session_keys(server.ssl);
    ASSERT_TRUE(ck && sk);
    EXPECT_EQ(ck->aead, c.aead);
    EXPECT_TRUE(ck->client_key == sk->client_key && ck->server_iv == sk->server_iv);

    // Ours, read by OpenSSL: sequence numbers after the Finished it sent, sizes from empty up;
    // sealed in place, the same record.
    auto sealer = *RecordProtection::create(ck->aead, ck->client_key, ck->client_iv, true);
    uint64_t seq = 5;
    for (size_t size : {size_t{0}, size_t{1}, size_t{1172}, size_t{16384}}) {
      const Bytes p = payload(size);
      Bytes rec(size + sealer.overhead());
      ASSERT_TRUE(sealer.seal(kContentApplicationData, 1, seq, p, rec.data()));
      Bytes in_place(rec.size());
      std::copy(p.begin(), p.end(), in_place.begin() + sealer.body_offset());
      ASSERT_TRUE(sealer.seal(kContentApplicationData, 1, seq++,
                              ByteView(in_place.data() + sealer.body_offset(), size),
                              in_place.data()));
      EXPECT_EQ(in_place, rec);
      server.give(rec);
      Bytes got(20000);
      const int n = SSL_read(server.ssl, got.data(), static_cast<int>(got.size()));
      if (size == 0) continue;  // OpenSSL takes an empty record and returns nothing for it
      ASSERT_EQ(n, static_cast<int>(size));
      EXPECT_TRUE(std::equal(p.begin(), p.end(), got.begin()));
    }

    // OpenSSL's, read by ours; a changed byte anywhere (header, nonce, body, tag) is refused.
    auto opener = *RecordProtection::create(ck->aead, ck->server_key, ck->server_iv, false);
    const Bytes p = payload(1000);
    ASSERT_EQ(SSL_write(server.ssl, p.data(), static_cast<int>(p.size())), 1000);
    const Bytes rec = server.take();
    auto h = parse_record_header(rec);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, kContentApplicationData);
    EXPECT_EQ(h->epoch, 1);
    Bytes out(rec.size());
    auto n = opener.open(*h, rec, out.data());
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, p.size());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), out.begin() + opener.plaintext_offset()));
    for (size_t at : {size_t{4}, size_t{10}, kRecordHeaderSize, rec.size() / 2, rec.size() - 1}) {
      Bytes bad = rec;
      bad[at] ^= 0x01;
      auto bh = parse_record_header(bad);
      ASSERT_TRUE(bh);
      EXPECT_FALSE(opener.open(*bh, bad, out.data())) << "byte " << at;
    }
    // Too short to hold its nonce and tag.
    RecordHeader shortened = *h;
    shortened.length = 8;
    EXPECT_FALSE(opener.open(shortened, rec, out.data()));
  }
}

// The cipher counts AES-GCM's explicit nonce up by itself, from the last one set: records in
// order, a jump ahead, one sealed again and an older one each carry their own epoch and sequence
// number, and OpenSSL reads every one. Our opener reads our sealer's, and neither key does the
// other's work.
TEST(DtlsRecord, EachSealedRecordCarriesItsOwnNonceWhateverTheOrder) {
  for (const char* suite : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
    SCOPED_TRACE(suite);
    Session client(true, suite), server(false, suite);
    handshake(client, server);
    auto ck = session_keys(client.ssl);
    ASSERT_TRUE(ck);
    auto sealer = *RecordProtection::create(ck->aead, ck->client_key, ck->client_iv, true);
    auto opener = *RecordProtection::create(ck->aead, ck->client_key, ck->client_iv, false);
    const bool gcm = ck->aead != RecordAead::kChacha20Poly1305;
    Bytes previous;
    // OpenSSL's replay window refuses what it read already and what is 64 behind its newest.
    for (uint64_t seq : {5u, 6u, 7u, 40u, 41u, 20u, 21u}) {
      SCOPED_TRACE(seq);
      const Bytes p = payload(100 + seq);
      Bytes rec(p.size() + sealer.overhead());
      ASSERT_TRUE(sealer.seal(kContentApplicationData, 1, seq, p, rec.data()));
      auto h = parse_record_header(rec);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->sequence, seq);
      if (gcm) {
        EXPECT_TRUE(std::equal(rec.begin() + 3, rec.begin() + 11, rec.begin() + 13))
            << "the explicit nonce is the epoch and sequence number";
      }
      server.give(rec);
      Bytes got(20000);
      ASSERT_EQ(SSL_read(server.ssl, got.data(), static_cast<int>(got.size())),
                static_cast<int>(p.size()));
      EXPECT_TRUE(std::equal(p.begin(), p.end(), got.begin()));

      Bytes out(rec.size());
      auto n = opener.open(*h, rec, out.data());
      ASSERT_TRUE(n);
      ASSERT_EQ(*n, p.size());
      EXPECT_TRUE(std::equal(p.begin(), p.end(), out.begin() + opener.plaintext_offset()));
      Bytes bad = rec;
      bad[bad.size() - 1] ^= 0x80;  // the tag
      EXPECT_FALSE(opener.open(*h, bad, out.data()));
      EXPECT_TRUE(std::all_of(out.begin(), out.begin() + h->length, [](uint8_t b) {
        return b == 0;
      })) << "a refused record leaves nothing behind";
      EXPECT_NE(rec, previous);
      previous = rec;
    }
    Bytes rec(10 + sealer.overhead());
    EXPECT_FALSE(opener.seal(kContentApplicationData, 1, 50, payload(10), rec.data()));
    ASSERT_TRUE(sealer.seal(kContentApplicationData, 1, 50, payload(10), rec.data()));
    Bytes out(rec.size());
    EXPECT_FALSE(sealer.open(*parse_record_header(rec), rec, out.data()));
    EXPECT_FALSE(
        sealer.seal(kContentApplicationData, 1, kMaxRecordSequence + 1, payload(10), rec.data()));
  }
}

TEST(DtlsRecord, ParsesOnlyWholeRecords) {
  const uint8_t rec[] = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 1, 2, 0, 3, 'a', 'b', 'c'};
  auto h = parse_record_header(ByteView(rec, sizeof rec));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, 23);
  EXPECT_EQ(h->version, kDtls12Version);
  EXPECT_EQ(h->epoch, 1);
  EXPECT_EQ(h->sequence, 0x0102u);
  EXPECT_EQ(h->length, 3u);
  EXPECT_FALSE(parse_record_header(ByteView(rec, sizeof rec - 1)));
  EXPECT_FALSE(parse_record_header(ByteView(rec, 12)));
}

TEST(DtlsRecord, ReplayWindowTakesEachRecordOnceAndNoneTooOld) {
  ReplayWindow w;
  EXPECT_TRUE(w.fresh(0));
  for (uint64_t s : {10u, 12u, 11u, 100u}) {
    ASSERT_TRUE(w.fresh(s)) << s;
    w.take(s);
  }
  struct Case {
    uint64_t seq;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {100, false},  // taken
      {11, false},   // more than 64 behind
      {36, false},   // exactly 64 behind
      {37, true},    // the oldest still in the window
      {99, true},   {101, true}, {1u << 20, true},
  };
  for (const auto& c : cases) EXPECT_EQ(w.fresh(c.seq), c.fresh) << c.seq;
  w.take(1u << 20);
  EXPECT_FALSE(w.fresh(101)) << "a jump leaves the old window behind";

  ReplayWindow after;
  after.taken_up_to(7);
  EXPECT_FALSE(after.fresh(7));
  EXPECT_FALSE(after.fresh(0));
  EXPECT_TRUE(after.fresh(8));
}

}  // namespace
}  // namespace cadrem::rtc::detail
