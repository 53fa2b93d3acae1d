/*
 * Exercises the rendezvous client end to end: building its endpoint, connecting, relaying sealed
 * signals, tracking room state and shutting down. Depending on the test, the far side is a real
 * service process, that service behind TLS, or a scripted WebSocket server that can send malformed
 * frames. A test makes a secret, from which both the room and the codecs come, builds a client on
 * it, connects, and then reads the client's state, signal and error queues with bounded waits.
 * Connecting blocks until the handshake is answered, so tests that play the server dial on a
 * second thread and join it before reading the result.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/encoding.h"
#include "core/random.h"
#include "core/testing.h"
#include "issuer.h"
#include "peer/nativeadmission/nativeadmission.h"
#include "peer/nativepairing/keys.h"
#include "peer/rendezvous/client.h"
#include "peer/rendezvous/testing/test_support.h"
#include "testing/raw_client.h"

namespace cadrem::rendezvous {
namespace {

namespace na = nativeadmission;
using service::testing::ServiceChild;
using signaling::Signal;
using test_support::code_of;
using testing::RawRequest;
using testing::RawWsPeer;
using testing::RawWsServer;
using namespace std::chrono_literals;

// The room and the codecs come from the same bytes, so two clients built on one Secret share a
// room and can open each other's envelopes. Members initialise in declaration order: bytes has to
// stay above room, which is derived from it.
struct Secret {
  Bytes bytes = random_bytes(32);
  std::string room = *signaling::derive_room_id(bytes);
  std::shared_ptr<signaling::Codec> codec(std::string_view role) const {
    return std::shared_ptr<signaling::Codec>(*signaling::new_codec(bytes, role));
  }
};

Signal offer(std::string sdp) { return {"offer", std::move(sdp), {}}; }
Signal candidate(std::string text) {
  return {"candidate", "",
          signaling::ICECandidateInit{.candidate = std::move(text),
                                      .sdp_mid = "0",
                                      .sdp_mline_index = 0,
                                      .username_fragment = {}}};
}

// For configurations that must be accepted. Tests of refused configurations call new_client
// directly and look at the error code.
std::unique_ptr<Client> make_client(std::string_view base, const Secret& s, std::string_view role,
                                    AdmissionHeaders headers = {}) {
  auto c = new_client(base, s.room, s.codec(role), std::move(headers));
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

// Everything a queue holds until it is closed (or nothing more arrives in time).
template <typename T>
std::vector<T> drain(Queue<T>& q, std::chrono::milliseconds wait = 2000ms) {
  std::vector<T> out;
  for (;;) {
    // The wait is per item, not for the whole drain: three items and then silence can take up to
    // four waits, 8 s at the default. An empty result means closed or timed out alike, so callers
    // that care check closed() afterwards.
    auto v = q.pop_for(wait);
    if (!v) break;
    out.push_back(std::move(*v));
  }
  return out;
}

// Builds the record by hand so that tests can also produce invalid ones. The extra text is spliced
// in raw before the closing brace and must bring its own comma: control("ready", 2, ",\"x\":1")
// ends in "peerCount":2,"x":1}.
std::string control(std::string_view state, int peers, std::string_view extra = "",
                    int version = 1) {
  return "{\"kind\":\"cadrem.rendezvous-control\",\"version\":" + std::to_string(version) +
         ",\"state\":\"" + std::string(state) + "\",\"peerCount\":" + std::to_string(peers) +
         std::string(extra) + "}";
}

// Waits until the client reports `state`.
bool reaches(Client& c, std::string_view state, std::chrono::milliseconds wait = 3000ms) {
  // Polls the current state and takes nothing from states(). A state that comes and goes between
  // two polls 5 ms apart can be missed, so use this for states that last and pop states() where
  // the exact sequence matters.
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (c.state() == state) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// No connection is made here. The endpoint keeps host and port but drops the path, query and
// fragment of the base, and https maps to wss as http maps to ws.
TEST(RendezvousClient, NewRules) {
  Secret s;
  auto c = make_client("https://rv.example:8443/base?q=1#frag", s, "initiator");
  EXPECT_EQ(c->endpoint(), "wss://rv.example:8443/api/rendezvous/" + s.room);
  EXPECT_EQ(c->state(), "disconnected");
  EXPECT_EQ(make_client("http://127.0.0.1:9", s, "initiator")->endpoint(),
            "ws://127.0.0.1:9/api/rendezvous/" + s.room);
  EXPECT_EQ(make_client("wss://rv.example", s, "initiator")->endpoint(),
            "wss://rv.example/api/rendezvous/" + s.room);

  std::string stray = s.room;
  stray.back() = 'B';  // the last character carries two unused bits
  AdmissionHeaders role_only;
  // Admission headers go together: none set is accepted, as in the clients above, but a role
  // without credential, proof and nonce is refused.
  role_only.role = "creator";
  struct Case {
    std::string base, room;
    bool codec;
    AdmissionHeaders headers;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"ftp://rv.example", s.room, true, {}, "RENDEZVOUS_SCHEME_INVALID"},
      {"https://rv.example", stray, true, {}, "RENDEZVOUS_CONFIGURATION_INVALID"},
      {"https://rv.example", s.room.substr(1), true, {}, "RENDEZVOUS_CONFIGURATION_INVALID"},
      {"", s.room, true, {}, "RENDEZVOUS_CONFIGURATION_INVALID"},
      {"https://rv.example", s.room, false, {}, "RENDEZVOUS_CONFIGURATION_INVALID"},
      {"https://rv.example", s.room, true, role_only, "RENDEZVOUS_ADMISSION_HEADERS_INVALID"},
  };
  for (const Case& k : cases) {
    auto r = new_client(k.base, k.room, k.codec ? s.codec("initiator") : nullptr, k.headers);
    EXPECT_EQ(code_of(r), k.code) << k.base;
  }
}

// googletest builds a new fixture for each test, so every test gets its own service process, and
// rooms or spent proofs do not carry over. A failed assertion in SetUp keeps the test body from
// running without keys.
class WithService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.running());
    auto keys = nativepairing::load_keys(Context(), service_.origin());
    ASSERT_TRUE(keys) << keys.error().text();
    keys_ = *keys;
  }
  // Fetches a new admission on each call. A proof is good for one connection, so every member that
  // should get in needs its own.
  AdmissionHeaders admit(const Secret& s, uint32_t role) {
    auto h = acquire_admission(Context(), service_.origin(), s.room, role, keys_, system_clock(),
                               system_entropy());
    EXPECT_TRUE(h) << h.error().text();
    return h ? *h : AdmissionHeaders{};
  }
  // The two layers name the first member differently: what admission calls the creator is the
  // initiator to the codec. Both are derived from the one role here so that they cannot disagree.
  std::unique_ptr<Client> member(const Secret& s, uint32_t role) {
    return make_client(service_.origin(), s, role == na::kRoleCreator ? "initiator" : "joiner",
                       admit(s, role));
  }

  ServiceChild service_;
  IssuerKeys keys_;
};

// Adds a second service that closes members after one idle second. The inherited one still starts,
// and keys_ was loaded from it, so tests against quick_ load keys from quick_ itself.
class WithQuickIdleService : public WithService {
 protected:
  ServiceChild quick_{{.args = {"--idle-timeout", "1"}}};
};

// Popping states() checks the order of transitions, not just the final state. The creator passes
// through waiting, while the joiner finds the room occupied and goes straight to ready. A timeout
// turns into "none", which shows up as a plain mismatch.
TEST_F(WithService, MembersMeetAndRelaySealedSignals) {
  Secret s;
  auto creator = member(s, na::kRoleCreator);
  ASSERT_TRUE(creator->connect(Context()));
  EXPECT_EQ(creator->states().pop_for(3s).value_or("none"), "connecting");
  EXPECT_EQ(creator->states().pop_for(3s).value_or("none"), "waiting");

  auto joiner = member(s, na::kRoleJoiner);
  ASSERT_TRUE(joiner->connect(Context()));
  EXPECT_EQ(joiner->states().pop_for(3s).value_or("none"), "connecting");
  EXPECT_EQ(joiner->states().pop_for(3s).value_or("none"), "ready");
  EXPECT_EQ(creator->states().pop_for(3s).value_or("none"), "ready");

  // Random, so that finding it in the service log later could not be a coincidence.
  const std::string marker = "a=x-marker-" + random_hex_id();
  const Signal sent = offer("v=0\r\n" + marker + "\r\n");
  ASSERT_TRUE(creator->send_signal(Context(), sent));
  auto got = joiner->signals().pop_for(3s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, sent);

  const Signal answer{"answer", "v=0\r\nanswer\r\n", {}};
  ASSERT_TRUE(joiner->send_signal(Context(), answer));
  ASSERT_TRUE(
      joiner->send_signal(Context(), candidate("candidate:1 1 udp 1 127.0.0.1 9 typ host")));
  // Signals from one sender arrive in the order they were sent: the answer first, then the
  // candidate.
  auto a = creator->signals().pop_for(3s);
  auto b = creator->signals().pop_for(3s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, answer);
  EXPECT_EQ(b->type, "candidate");

  // The joiner leaves: the room waits again.
  EXPECT_TRUE(joiner->close());
  EXPECT_EQ(joiner->state(), "closed");
  EXPECT_EQ(creator->states().pop_for(3s).value_or("none"), "waiting");
  // Waiting for this line first means the log already covers the relay. Searching earlier could
  // pass merely because the output had not arrived yet.
  EXPECT_TRUE(service_.wait_for_log("joiner left"));
  EXPECT_EQ(service_.log().find(marker), std::string::npos);
  EXPECT_EQ(service_.log().find(s.room), std::string::npos);
}

TEST_F(WithQuickIdleService, IdleMembersAreClosed) {
  Secret s;
  auto keys = nativepairing::load_keys(Context(), quick_.origin());
  ASSERT_TRUE(keys);
  auto headers = acquire_admission(Context(), quick_.origin(), s.room, na::kRoleCreator, *keys,
                                   system_clock(), system_entropy());
  ASSERT_TRUE(headers);
  auto creator = make_client(quick_.origin(), s, "initiator", *headers);
  ASSERT_TRUE(creator->connect(Context()));
  // Nothing sent for a second: the service closes; to the client the socket ended.
  auto errors = drain(creator->errors(), 5000ms);
  // The 5 s wait leaves ample room for the one-second timeout, and drain returns early once the
  // queue closes. Exactly one error is expected: the end of the socket is reported once.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code(), "RENDEZVOUS_SOCKET_ERROR");
  EXPECT_TRUE(creator->signals().closed());
  EXPECT_EQ(creator->state(), "closed");
  EXPECT_TRUE(quick_.wait_for_log("creator left, idle"));
}

TEST_F(WithService, RefusesWhatAdmissionDoesNotAllow) {
  Secret s;
  // Checks both ends of a refusal: the client's error text must carry the HTTP status, and the
  // reason is looked up in the service log. Each call in this test uses a different reason, so a
  // match cannot come from an earlier refusal.
  auto refused = [&](Client& c, std::string_view status, std::string_view reason) {
    auto r = c.connect(Context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "RENDEZVOUS_CONNECT_FAILED");
    EXPECT_TRUE(r.error().is(kWebSocketHandshakeRefused)) << r.error().text();
    EXPECT_NE(r.error().text().find(status), std::string::npos) << r.error().text();
    EXPECT_EQ(c.state(), "closed");
    EXPECT_TRUE(service_.wait_for_log("refused (" + std::string(reason) + ")")) << reason;
  };

  // No admission at all.
  auto bare = make_client(service_.origin(), s, "initiator");
  refused(*bare, "401", "SERVICE_ADMISSION_REQUIRED");

  // A proof whose signature does not verify.
  AdmissionHeaders bad = admit(s, na::kRoleCreator);
  // Flipping a bit in the decoded bytes and encoding again keeps the proof well formed and of the
  // same length, so it is the signature check that refuses it, not the parser.
  Bytes proof = *base64url_decode(bad.proof);
  proof.back() ^= 1;
  bad.proof = base64url_encode(proof);
  refused(*make_client(service_.origin(), s, "initiator", bad), "403",
          "SERVICE_PROOF_SIGNATURE_INVALID");

  // An admission for another room.
  Secret other;
  // The admission itself is genuine, but it was issued for other.room while the client asks for
  // s.room.
  refused(*make_client(service_.origin(), s, "initiator", admit(other, na::kRoleCreator)), "403",
          "NATIVE_ADMISSION_ROOM_MISMATCH");

  // The same proof twice: the second is a replay, even once the first member left.
  const AdmissionHeaders once = admit(s, na::kRoleCreator);
  {
    auto first = make_client(service_.origin(), s, "initiator", once);
    ASSERT_TRUE(first->connect(Context()));
    EXPECT_TRUE(first->close());
    // Once the first member is known to have left, the room is empty, so the refusal below can
    // only be about the reused proof and not about a taken role.
    EXPECT_TRUE(service_.wait_for_log("creator left"));
  }
  refused(*make_client(service_.origin(), s, "initiator", once), "403", "SERVICE_PROOF_REPLAYED");

  // Rooms of two: a third member is turned away, and so is a second member of one role.
  auto creator = member(s, na::kRoleCreator);
  auto joiner = member(s, na::kRoleJoiner);
  ASSERT_TRUE(creator->connect(Context()));
  ASSERT_TRUE(joiner->connect(Context()));
  // This joiner meets both conditions, a full room and a taken role, and the full room is what
  // gets reported.
  refused(*member(s, na::kRoleJoiner), "409", "SERVICE_ROOM_FULL");
  EXPECT_TRUE(joiner->close());
  // ROLE_TAKEN can show only while a seat is free. The creator seeing waiting proves that the
  // service has processed the joiner's departure; without this wait the next attempt could still
  // get ROOM_FULL.
  EXPECT_TRUE(reaches(*creator, "waiting"));
  refused(*member(s, na::kRoleCreator), "409", "SERVICE_ROLE_TAKEN");
}

// A raw peer in place of the server: what the client puts on the wire, and what it makes of
// what a server should never send.
class WithRawServer : public ::testing::Test {
 protected:
  // A connected client (no admission) and the server end of its socket.
  void open(AdmissionHeaders headers = {}) {
    client_ = make_client(server_.origin(), secret_, "initiator", std::move(headers));
    // connect() returns only after the server end has answered, which accept() does on this
    // thread; calling both in sequence would hang. connected_ is written by the dialing thread and
    // read after the join, so it needs no lock.
    std::thread dial([&] { connected_ = client_->connect(Context()).has_value(); });
    peer_ = server_.accept();
    dial.join();
    ASSERT_TRUE(peer_ && connected_);
  }
  void TearDown() override {
    // The peer goes first, so that the client's close does not wait for an answer.
    if (peer_) peer_->close_socket();
    client_.reset();
    peer_.reset();
  }

  // One secret for the whole test, so codecs made in the test body match the client's even after
  // open() is called again.
  Secret secret_;
  RawWsServer server_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<RawWsPeer> peer_;
  bool connected_ = false;
};

TEST_F(WithRawServer, SendsOnlySealedEnvelopes) {
  open();
  const RawRequest& req = peer_->request();
  EXPECT_EQ(req.target, "/api/rendezvous/" + secret_.room);
  // Without an admission the client must leave its headers out altogether rather than send them
  // empty.
  for (const char* absent : {"Cadrem-Native-Role", "Cadrem-Native-Credential",
                             "Cadrem-Native-Proof", "Cadrem-Native-Proof-Nonce", "Origin",
                             "Sec-WebSocket-Protocol", "Sec-WebSocket-Extensions"}) {
    EXPECT_FALSE(req.header(absent)) << absent;
  }

  // Plays the other member: a codec with the opposite role, built from the same secret, must be
  // able to open what the client sealed.
  auto joiner = secret_.codec("joiner");
  const std::string marker = "a=x-marker-" + random_hex_id();
  const Signal sent = offer("v=0\r\n" + marker + "\r\n");
  ASSERT_TRUE(client_->send_signal(Context(), sent));
  auto frame = peer_->read_message();
  ASSERT_TRUE(frame);
  // Opcode 0x1 is a text frame.
  EXPECT_EQ(frame->opcode, 0x1);
  EXPECT_EQ(frame->payload.find(marker), std::string::npos);
  EXPECT_EQ(frame->payload.find("v=0"), std::string::npos);
  auto envelope = signaling::parse_envelope_json(frame->payload);
  ASSERT_TRUE(envelope) << frame->payload;
  // If opening fails, the fallback is an empty Signal, which differs from the one sent, so the
  // comparison fails instead of dereferencing an error.
  EXPECT_EQ(joiner->open(*envelope).value_or(Signal{}), sent);

  // And the other way.
  auto back = joiner->seal(candidate("candidate:2 1 udp 2 127.0.0.1 10 typ host"));
  ASSERT_TRUE(peer_->send_text(signaling::write_envelope_json(*back)));
  auto got = client_->signals().pop_for(3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, "candidate");
  EXPECT_EQ(client_->errors().size(), 0u);
}

TEST_F(WithRawServer, SendsTheAdmissionHeaders) {
  // Filler is enough, because the raw server does not verify admissions; the values only have to
  // get past the client's own checks. All four are set because a partial set is refused at
  // construction.
  const AdmissionHeaders valid{"joiner", std::string(232, 'A'), std::string(268, 'A'),
                               std::string(22, 'A')};
  open(valid);
  const RawRequest& req = peer_->request();
  EXPECT_EQ(req.header("Cadrem-Native-Role"), valid.role);
  EXPECT_EQ(req.header("Cadrem-Native-Credential"), valid.credential);
  EXPECT_EQ(req.header("Cadrem-Native-Proof"), valid.proof);
  EXPECT_EQ(req.header("Cadrem-Native-Proof-Nonce"), valid.proof_nonce);
}

// Each case sends one bad message over a fresh connection. A binary, empty or oversized message
// ends the client, whereas a text message of acceptable size with bad content is reported as an
// error and reading goes on.
TEST_F(WithRawServer, ReaderFaults) {
  auto joiner = secret_.codec("joiner");
  const std::string envelope = signaling::write_envelope_json(*joiner->seal(offer("v=0\r\n")));
  struct Case {
    std::string name;
    std::function<void(RawWsPeer&)> send;
    std::string code;
    bool reader_goes_on;
  };
  const std::vector<Case> cases = {
      {"binary", [](RawWsPeer& p) { p.send_binary("abc"); },
       "RENDEZVOUS_FRAME_TOO_LARGE_OR_NON_TEXT", false},
      {"empty text", [](RawWsPeer& p) { p.send_text(""); },
       "RENDEZVOUS_FRAME_TOO_LARGE_OR_NON_TEXT", false},
      {"65537 bytes",
       [](RawWsPeer& p) {
         // One byte over the limit; the next case sends exactly 65536 bytes and gets as far as
         // envelope parsing.
         p.send_text(std::string(65537, 'x'));
         auto f = p.read_frame();  // the client fails the connection: 1009, too big
         // A close payload starts with the status code in big-endian order: 0x03f1 is 3 * 256 +
         // 241 = 1009.
         EXPECT_TRUE(f && f->opcode == 0x8 && f->payload.substr(0, 2) == "\x03\xf1");
         p.close_socket();
       },
       "RENDEZVOUS_SOCKET_ERROR", false},
      {"65536 bytes are read", [](RawWsPeer& p) { p.send_text(std::string(65536, 'x')); },
       "RENDEZVOUS_INVALID_ENVELOPE", true},
      {"control version 2", [](RawWsPeer& p) { p.send_text(control("ready", 2, "", 2)); },
       "RENDEZVOUS_CONTROL_INVALID", true},
      {"control state closed", [](RawWsPeer& p) { p.send_text(control("closed", 1)); },
       "RENDEZVOUS_CONTROL_INVALID", true},
      {"control peerCount 3", [](RawWsPeer& p) { p.send_text(control("ready", 3)); },
       "RENDEZVOUS_CONTROL_INVALID", true},
      {"control extra member", [](RawWsPeer& p) { p.send_text(control("ready", 2, ",\"x\":1")); },
       "RENDEZVOUS_CONTROL_INVALID", true},
      {"envelope unknown member",
       [&](RawWsPeer& p) { p.send_text(envelope.substr(0, envelope.size() - 1) + ",\"x\":1}"); },
       "RENDEZVOUS_INVALID_ENVELOPE", true},
      {"envelope then a second value", [&](RawWsPeer& p) { p.send_text(envelope + "{}"); },
       "RENDEZVOUS_INVALID_ENVELOPE", true},
      {"envelope that does not open",
       [&](RawWsPeer& p) {
         auto e = *signaling::parse_envelope_json(envelope);
         // Picks a character that differs from the present one and stays within the alphabet, so
         // the envelope still parses and fails only when it is opened.
         e.ciphertext[5] = e.ciphertext[5] == 'A' ? 'B' : 'A';
         p.send_text(signaling::write_envelope_json(e));
       },
       "SIGNAL_AUTHENTICATION_FAILED", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    c.send(*peer_);
    auto e = client_->errors().pop_for(3s);

    ASSERT_TRUE(e) << "no error";
    EXPECT_EQ(e->code(), c.code);
    if (c.reader_goes_on) {
      // Shows that the reader survived. None of the faulty records names waiting, so the state can
      // only come from this valid one.
      peer_->send_text(control("waiting", 1));
      EXPECT_TRUE(reaches(*client_, "waiting"));
      EXPECT_EQ(client_->errors().size(), 0u);
    } else {
      // The reader ended and finished the client for good (the error queue closes last).
      EXPECT_FALSE(client_->errors().pop_for(3s));
      EXPECT_TRUE(client_->signals().closed());
      EXPECT_EQ(client_->state(), "closed");
      EXPECT_EQ(code_of(client_->connect(Context())), "RENDEZVOUS_CLOSED");
      // Sending after the end gives the same code as sending before any connect, whereas connect()
      // tells the two situations apart with RENDEZVOUS_CLOSED.
      EXPECT_EQ(code_of(client_->send_signal(Context(), offer("v=0\r\n"))), "RENDEZVOUS_NOT_OPEN");
    }
    // Called by hand so that the next open() starts without a client or peer. googletest calls it
    // once more after the test, which is harmless because the pointers are null by then.
    TearDown();
  }
}

TEST_F(WithRawServer, ControlRecordsSetTheState) {
  open();
  EXPECT_EQ(client_->states().pop_for(1s).value_or("none"), "connecting");
  peer_->send_text(control("waiting", 1));
  EXPECT_EQ(client_->states().pop_for(3s).value_or("none"), "waiting");
  peer_->send_text(control("waiting", 1));  // the same state again: nothing new
  peer_->send_text(control("ready", 2));
  // Because ready was sent after the repeated waiting, popping it next proves that the repeat
  // queued nothing, with no need to wait for silence.
  EXPECT_EQ(client_->states().pop_for(3s).value_or("none"), "ready");
  EXPECT_EQ(client_->states().size(), 0u);
}

TEST_F(WithRawServer, FullSignalQueueEndsTheReader) {
  open();
  auto joiner = secret_.codec("joiner");
  // The queue holds 128 signals and nobody reads them: numbers 0 to 127 fill it, and number 128 is
  // the one that overflows.
  for (int i = 0; i < 129; ++i) {
    ASSERT_TRUE(peer_->send_text(signaling::write_envelope_json(*joiner->seal(
        candidate("candidate:" + std::to_string(i) + " 1 udp 1 127.0.0.1 9 typ host")))));
  }
  // Wait for the error before draining. Popping signals earlier would free places, and the limit
  // might not be reached.
  auto e = client_->errors().pop_for(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), "RENDEZVOUS_SIGNAL_QUEUE_LIMIT");
  // What was queued stays readable before the end shows.
  EXPECT_EQ(drain(client_->signals()).size(), 128u);
  EXPECT_TRUE(client_->signals().closed());
}

TEST_F(WithRawServer, CloseSendsTheCloseFrame) {
  open();
  // Starts as a failure, so that the check after the join passes only if close() really returned
  // success.
  Status closed = fail("NOT_YET");
  // close() sends its frame and then waits for the peer, so it runs on its own thread while this
  // one plays the server.
  std::thread closer([&] { closed = client_->close(); });
  auto f = peer_->read_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 0x8);
  // 0x03e8 is 1000, normal closure. The code bytes stand in a literal of their own because a hex
  // escape takes in every hex digit that follows, and the c of "client" is one.
  EXPECT_EQ(f->payload, std::string("\x03\xe8", 2) + "client closed");
  // Echo and close the connection first, as a server does (RFC 6455 §7.1.1).
  peer_->send_frame(0x8, f->payload);
  peer_->close_socket();
  closer.join();
  EXPECT_TRUE(closed) << closed.error().text();
  // No socket error for a close of our own, and every queue ends.
  EXPECT_TRUE(drain(client_->errors()).empty());
  EXPECT_TRUE(client_->errors().closed());
  EXPECT_TRUE(client_->states().closed());
  EXPECT_EQ(client_->state(), "closed");
  // Closing a closed client succeeds again, so callers need not track whether they already did it.
  EXPECT_TRUE(client_->close());
}

TEST(RendezvousClientLifecycle, ConnectAndCloseRules) {
  Secret s;
  RawWsServer server;

  // Close before any connect ends the queues at once.
  auto unused = make_client(server.origin(), s, "initiator");
  EXPECT_EQ(code_of(unused->send_signal(Context(), offer("v=0\r\n"))), "RENDEZVOUS_NOT_OPEN");
  // The signal is validated before the connection state: an offer with empty SDP is SIGNAL_INVALID
  // even though this client is not connected either.
  EXPECT_EQ(code_of(unused->send_signal(Context(), Signal{"offer", "", {}})), "SIGNAL_INVALID");
  EXPECT_TRUE(unused->close());
  EXPECT_TRUE(unused->signals().closed());
  EXPECT_TRUE(unused->states().closed());
  EXPECT_EQ(code_of(unused->connect(Context())), "RENDEZVOUS_CLOSED");

  // A failed dial leaves the client usable.
  auto c = make_client(server.origin(), s, "initiator");
  Status first = fail("NOT_YET");
  std::thread dial([&] { first = c->connect(Context()); });
  ASSERT_TRUE(server.refuse(403));
  dial.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), "RENDEZVOUS_CONNECT_FAILED");
  // The state reads closed after a failed dial too, yet here connect() may be tried again. Only
  // close() or the end of an established connection makes it final, so the state alone does not
  // tell whether a client can be reused.
  EXPECT_EQ(c->state(), "closed");
  std::unique_ptr<RawWsPeer> peer;
  std::thread again([&] { first = c->connect(Context()); });
  peer = server.accept();
  again.join();
  EXPECT_TRUE(first) << first.error().text();
  peer->close_socket();
  c.reset();

  // A second connect while the first still dials.
  auto d = make_client(server.origin(), s, "initiator");
  Status dialing = fail("NOT_YET");
  std::thread slow([&] { dialing = d->connect(Context()); });
  // Takes the TCP connection but leaves the handshake unanswered, which holds the client in
  // connecting for the checks below.
  int silent = server.accept_silently();
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(reaches(*d, "connecting"));
  EXPECT_EQ(code_of(d->connect(Context())), "RENDEZVOUS_ALREADY_CONNECTED");
  // Closing aborts the pending dial. That lets slow finish, and its connect() reports
  // RENDEZVOUS_CLOSED rather than a connect failure.
  EXPECT_TRUE(d->close());
  slow.join();
  EXPECT_EQ(code_of(dialing), "RENDEZVOUS_CLOSED");
  ::close(silent);

  // A closed port.
  auto e = make_client("ws://127.0.0.1:" + std::to_string(testing::closed_port()), s, "joiner");
  // Nothing listens on the port, so no server end has to be played and connect() can run on this
  // thread.
  auto r = e->connect(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "RENDEZVOUS_CONNECT_FAILED");
}

TEST(RendezvousOverTls, VerifiesTheServer) {
  testing::TempDir dir;
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  testing::write_self_signed_pem("localhost", cert, key);
  ServiceChild service({.args = {"--tls-cert", cert, "--tls-key", key}});
  ASSERT_TRUE(service.running());
  const std::string origin = "https://localhost:" + std::to_string(service.port());
  Secret s;

  // Only the system store is trusted, and it does not know this certificate.
  auto c = make_client(origin, s, "initiator");
  auto r = c->connect(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "RENDEZVOUS_CONNECT_FAILED");
  // Checking the text pins the failure to the TLS stage; an HTTP refusal would carry the same
  // error code.
  EXPECT_NE(r.error().text().find("tls handshake"), std::string::npos) << r.error().text();

  // Trusted, the same service admits a member over TLS.
  auto issuer_key = service::IssuerKey::load_or_create(service.key_file());
  ASSERT_TRUE(issuer_key);
  const auto& pk = issuer_key->public_key();
  // Built by hand from the service's key file, as one key ID with its public key, instead of being
  // fetched from the origin as WithService does.
  const IssuerKeys keys = {{issuer_key->key_id(), Bytes(pk.begin(), pk.end())}};
  // Trusts the self-signed certificate as its own authority. acquire_admission gets a raw pointer,
  // so the transport has to stay alive during that call.
  auto trusting = new_http_transport({.extra_ca_file = cert});
  auto h = acquire_admission(Context(), origin, s.room, na::kRoleCreator, keys, system_clock(),
                             system_entropy(), trusting.get());
  ASSERT_TRUE(h) << h.error().text();
  // new_client as used here has no parameter for an extra CA, so the test dials the WebSocket
  // directly and sets the same four headers that the client would send.
  WebSocketDialOptions options;
  options.extra_ca_file = cert;
  options.headers = {{"Cadrem-Native-Role", h->role},
                     {"Cadrem-Native-Credential", h->credential},
                     {"Cadrem-Native-Proof", h->proof},
                     {"Cadrem-Native-Proof-Nonce", h->proof_nonce}};
  auto conn = dial_websocket(
      Context(),
      *parse_url("wss://localhost:" + std::to_string(service.port()) + "/api/rendezvous/" + s.room),
      options);
  ASSERT_TRUE(conn) << conn.error().text();
  auto first = (*conn)->read();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->text);
  // The first message to a lone member is the control record for a waiting room. The quotes in the
  // search make it match the whole JSON string.
  EXPECT_NE(first->data.find("\"waiting\""), std::string::npos);
  EXPECT_TRUE((*conn)->close());
}

}  // namespace
}  // namespace cadrem::rendezvous
