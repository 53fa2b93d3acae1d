/*
 * Checks the SDP reader and writer against each other and against hand-written text. Most SDP
 * tests start from sample(), turn it into text with write_sdp and then drop or change one piece,
 * so they depend on the exact lines the writer produces. The candidate tests call parse_candidate
 * directly with literal lines. Refusal tests check the error code as well as the failure, except
 * where they only probe a limit.
 */
#include "peer/rtc/sdp.h"

#include <gtest/gtest.h>

namespace cadrem::rtc {
namespace {

// Sets every field, and its literal values reappear in the search strings of the tests below; a
// change here has to be made there too.
SdpDescription sample() {
  SdpDescription d;
  d.session_id = "4611731400430051336";
  d.session_version = 2;
  d.ice_ufrag = "Ab+/1234";
  d.ice_pwd = "abcdefghijklmnopqrstuvwx";
  // The largest value is 31 * 7 = 217, so no byte wraps. The first four are 0, 7, 14 and 21,
  // written as 00:07:0E:15.
  for (size_t i = 0; i < d.fingerprint.size(); ++i) d.fingerprint[i] = static_cast<uint8_t>(i * 7);
  d.setup = DtlsSetup::kActpass;
  d.mid = "data";
  d.sctp_port = 5000;
  d.max_message_size = kMaxMessageSize;
  // The initialisers follow the member order of Candidate, where priority and address come before
  // the protocol, unlike in the written line. The three entries cover a plain candidate, one with
  // a related address and one with a TCP type.
  d.candidates.push_back({"1", 2130706431, "127.0.0.1", "udp", 40000, "host", 1, "", 0, ""});
  d.candidates.push_back(
      {"2", 1686052607, "203.0.113.9", "udp", 51000, "srflx", 1, "10.0.0.5", 40001, ""});
  d.candidates.push_back({"3", 1518280447, "10.0.0.5", "tcp", 9, "host", 1, "", 0, "active"});
  d.end_of_candidates = true;
  return d;
}

TEST(Sdp, WriteThenParseKeepsEveryField) {
  const SdpDescription d = sample();
  const std::string text = write_sdp(d);
  EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=fingerprint:sha-256 00:07:0E:15"), std::string::npos);
  // Read as an offer because sample() says actpass, which parse_sdp refuses in an answer.
  auto p = parse_sdp(text, true);
  // ASSERT rather than EXPECT, as the lines below dereference the result.
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->session_id, d.session_id);
  EXPECT_EQ(p->session_version, 2u);
  EXPECT_EQ(p->ice_ufrag, d.ice_ufrag);
  EXPECT_EQ(p->ice_pwd, d.ice_pwd);
  EXPECT_TRUE(p->ice_trickle);
  EXPECT_EQ(p->fingerprint, d.fingerprint);
  EXPECT_EQ(p->setup, DtlsSetup::kActpass);
  EXPECT_EQ(p->mid, "data");
  EXPECT_EQ(p->sctp_port, 5000);
  EXPECT_EQ(p->max_message_size, kMaxMessageSize);
  EXPECT_EQ(p->candidates, d.candidates);
  EXPECT_TRUE(p->end_of_candidates);
}

// A browser's data-only offer: session-level attributes, extra lines, LF-only line ends, a
// candidate with extension attributes and lower-case fingerprint hex.
TEST(Sdp, ReadsABrowserStyleOffer) {
  // Builds 32 pairs of "ab" joined by 31 colons; the first pair gets no colon.
  std::string fp;
  for (int i = 0; i < 32; ++i) fp += (i ? ":" : "") + std::string("ab");
  const std::string text =
      "v=0\n"
      "o=- 123 2 IN IP4 127.0.0.1\n"
      "s=-\n"
      "t=0 0\n"
      "a=group:BUNDLE 0\n"
      "a=extmap-allow-mixed\n"
      "a=msid-semantic: WMS\n"
      "a=fingerprint:sha-1 00:11\n"
      "m=application 52000 UDP/DTLS/SCTP webrtc-datachannel\n"
      "c=IN IP4 198.51.100.7\n"
      "a=candidate:842163049 1 UDP 1677729535 198.51.100.7 52000 typ srflx raddr 0.0.0.0 "
      "rport 0 generation 0 network-cost 999\n"
      "a=candidate:1 1 udp 2122260223 abcd-ef.local 52001 typ host generation 0\n"
      "a=ice-ufrag:wXyZ\n"
      "a=ice-pwd:0123456789abcdefghij+/\n"
      "a=ice-options:trickle\n"
      "a=fingerprint:sha-256 " +
      fp +
      "\n"
      "a=setup:actpass\n"
      "a=mid:0\n"
      "a=sctp-port:5000\n"
      "a=max-message-size:262144\n";
  // The session-level sha-1 line must not stand in the way of the sha-256 one in the media
  // section. The ufrag of 4 characters and the password of 22 are the shortest accepted.
  auto p = parse_sdp(text, true);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->ice_ufrag, "wXyZ");
  EXPECT_EQ(p->fingerprint[0], 0xab);
  ASSERT_EQ(p->candidates.size(), 2u);
  // The line says "UDP"; the parser stores lower case.
  EXPECT_EQ(p->candidates[0].protocol, "udp");
  EXPECT_EQ(p->candidates[0].type, "srflx");
  EXPECT_EQ(p->candidates[0].related_address, "0.0.0.0");
  // A host name is kept as text and not resolved.
  EXPECT_EQ(p->candidates[1].address, "abcd-ef.local");
  EXPECT_FALSE(p->end_of_candidates);
}

TEST(Sdp, DefaultsOfAbsentAttributes) {
  SdpDescription d = sample();
  std::string text = write_sdp(d);
  for (std::string_view drop : {"a=setup:actpass\r\n", "a=sctp-port:5000\r\n",
                                "a=max-message-size:262144\r\n", "a=mid:data\r\n"}) {
    // If a line is not found, find returns npos and erase throws std::out_of_range. The strings
    // must therefore match the written text exactly, which includes kMaxMessageSize printing as
    // 262144.
    text.erase(text.find(drop), drop.size());
  }
  auto offer = parse_sdp(text, true);
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_EQ(offer->setup, DtlsSetup::kActpass);
  EXPECT_EQ(offer->sctp_port, 5000);
  // Stays empty rather than taking a number, so the caller can tell an absent limit from a stated
  // one.
  EXPECT_FALSE(offer->max_message_size);
  EXPECT_EQ(offer->mid, "0");
  // The same text serves both roles: with a=setup gone, only is_offer decides between actpass and
  // active.
  auto answer = parse_sdp(text, false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->setup, DtlsSetup::kActive);
}

// Changes the first match only. A missing `from` is reported by name, so a change in the writer's
// output shows up as such and not as a refusal case that is oddly accepted.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  if (at == std::string::npos)
    ADD_FAILURE() << "no " << from;
  else
    s.replace(at, from.size(), to);
  return s;
}

TEST(Sdp, RefusesWhatItCannotUse) {
  // The text parses as an offer when unchanged, so each case below fails through its own edit
  // alone.
  const std::string good = write_sdp(sample());
  // Cuts out the whole line; the + 2 takes in its CRLF, so that removing it leaves no blank line
  // behind.
  const std::string fp_line =
      good.substr(good.find("a=fingerprint:"),
                  good.find("\r\n", good.find("a=fingerprint:")) - good.find("a=fingerprint:") + 2);
  struct Case {
    const char* name;
    std::string text;
  };
  // Some edits hit one particular check: "short fingerprint" removes 12 of 95 characters, "bad
  // candidate" leaves 7 fields where 8 are needed, and "sctp port too big" has the allowed 5
  // digits but overflows uint16_t. The NUL case passes a length of 3, because a plain literal
  // would end at the NUL.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"no v=0 first", replace(good, "v=0\r\n", "")},
      {"media is audio", replace(good, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                 "m=audio 9 UDP/TLS/RTP/SAVPF 111")},
      {"old SCTP format", replace(good, "UDP/DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5000")},
      {"rejected section", replace(good, "m=application 9", "m=application 0")},
      {"two sections", good + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"},
      {"no ufrag", replace(good, "a=ice-ufrag:Ab+/1234\r\n", "")},
      {"short ufrag", replace(good, "a=ice-ufrag:Ab+/1234", "a=ice-ufrag:abc")},
      {"bad ufrag char", replace(good, "a=ice-ufrag:Ab+/1234", "a=ice-ufrag:ab_cd")},
      {"short pwd", replace(good, "a=ice-pwd:abcdefghijklmnopqrstuvwx", "a=ice-pwd:abc")},
      {"two ufrags",
       replace(good, "a=ice-ufrag:Ab+/1234", "a=ice-ufrag:Ab+/1234\r\na=ice-ufrag:zzzz")},
      {"no fingerprint", replace(good, fp_line, "")},
      {"only sha-1", replace(good, fp_line, "a=fingerprint:sha-1 00:11:22\r\n")},
      {"short fingerprint", replace(good, "00:07:0E:15:", "")},
      {"fingerprint not hex", replace(good, "00:07:0E:15", "00:07:0G:15")},
      {"bad setup", replace(good, "a=setup:actpass", "a=setup:holdconn")},
      {"sctp port zero", replace(good, "a=sctp-port:5000", "a=sctp-port:0")},
      {"sctp port too big", replace(good, "a=sctp-port:5000", "a=sctp-port:70000")},
      {"max message size text", replace(good, "a=max-message-size:262144", "a=max-message-size:x")},
      {"bad candidate", replace(good, "typ host\r\n", "typ\r\n")},
      {"NUL byte", replace(good, "s=-", std::string("s=\0", 3))},
      {"line without =", replace(good, "s=-", "s-")},
      {"too long", good + std::string(kMaxSdpBytes, 'x')},
      {"line too long", replace(good, "s=-", "s=" + std::string(kMaxSdpLineBytes, 'x'))},
  };
  for (const auto& c : cases) {
    auto r = parse_sdp(c.text, true);
    // Must stop the test here: the next line reads error(), which a successful result does not
    // have.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(kErrSdpInvalid)) << c.name << ": " << r.error().text();
  }
  auto answer = parse_sdp(good, false);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is(kErrSdpInvalid)) << "an answer may not say actpass";
}

TEST(Sdp, RefusesTooManyCandidates) {
  SdpDescription d = sample();
  d.candidates.assign(kMaxSdpCandidates, d.candidates[0]);
  // Exactly kMaxSdpCandidates still passes, and one more is refused. The lines are under 60 bytes
  // each, so neither the byte limit nor the line limit is reached first.
  ASSERT_TRUE(parse_sdp(write_sdp(d), true));
  d.candidates.push_back(d.candidates[0]);
  EXPECT_FALSE(parse_sdp(write_sdp(d), true));
}

TEST(Candidate, ParsesAndWritesEveryField) {
  // The input has "TCP" in capitals and an unknown extension at the end; the written form below
  // has lower case and no "generation".
  auto c = parse_candidate(
      "candidate:3 1 TCP 1518280447 10.0.0.5 9 typ prflx raddr 10.0.0.1 rport 6000 tcptype "
      "passive generation 0");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->foundation, "3");
  EXPECT_EQ(c->component, 1);
  EXPECT_EQ(c->protocol, "tcp");
  EXPECT_EQ(c->priority, 1518280447u);
  EXPECT_EQ(c->address, "10.0.0.5");
  EXPECT_EQ(c->port, 9);
  EXPECT_EQ(c->type, "prflx");
  EXPECT_EQ(c->related_address, "10.0.0.1");
  EXPECT_EQ(c->related_port, 6000);
  EXPECT_EQ(c->tcp_type, "passive");
  EXPECT_EQ(write_candidate(*c),
            "candidate:3 1 tcp 1518280447 10.0.0.5 9 typ prflx raddr 10.0.0.1 rport 6000 "
            "tcptype passive");
  // Also covers the optional "a=" prefix.
  auto again = parse_candidate("a=" + write_candidate(*c));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
  // Unknown extensions are skipped; a related port without its address is dropped.
  auto odd = parse_candidate("candidate:2 1 udp 5 10.0.0.1 9 typ srflx radlr 1.2.3.4 rport 7");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->related_port, 0);
  // Holds only because the reader set the port to 0. The writer leaves out rport without an
  // address, so a stored 7 would come back as 0 and the two would differ.
  EXPECT_EQ(*parse_candidate(write_candidate(*odd)), *odd);
}

TEST(Candidate, Refusals) {
  // The empty string still splits into one empty field and is refused for having fewer than 8. The
  // double space puts an empty field where the port belongs and moves "typ" out of its place.
  for (const char* text : {
           "", "candidate:",
           "candidate:1 1 udp 1 127.0.0.1 9 host",                   // no "typ"
           "candidate:1 0 udp 1 127.0.0.1 9 typ host",               // component 0
           "candidate:1 1 udp 4294967296 127.0.0.1 9 typ host",      // priority overflow
           "candidate:1 1 udp 1 127.0.0.1 65536 typ host",           // port overflow
           "candidate:1 1 udp -1 127.0.0.1 9 typ host",              // sign
           "candidate:1 1 udp 1 127.0.0.1 9 typ host raddr",         // extension without value
           "candidate:1 1 udp 1 127.0.0.1 9 typ host rport x",       // rport not a number
           "candidate:1 1 udp 1 127.0.0.1 9 typ host tcptype both",  // unknown tcp type
           "candidate:1 1 udp 1 127.0.0.1 9 typ host raddr a rport 1 raddr b rport 2",
           "candidate:1 1 udp 1 127.0.0.1  9 typ host",   // double space
           "candidate:f_o 1 udp 1 127.0.0.1 9 typ host",  // foundation alphabet
           "candidate:1 1 udp 1 127.0.0.1/8 9 typ host",  // address alphabet
       }) {
    auto r = parse_candidate(text);
    EXPECT_FALSE(r) << text;
    // EXPECT_FALSE does not stop the loop, so error() is guarded against a text that was wrongly
    // accepted.
    if (!r) {
      EXPECT_TRUE(r.error().is(kErrCandidateInvalid)) << text;
    }
  }
  std::string many = "candidate:1 1 udp 1 127.0.0.1 9 typ host";
  // Adds 80 fields to the 8 fixed ones. The pairs are well formed, so it is the limit of 40 fields
  // that refuses them.
  for (int i = 0; i < 40; ++i) many += " x y";
  EXPECT_FALSE(parse_candidate(many));
}

}  // namespace
}  // namespace cadrem::rtc
