// The share console as a process: prompts, consent, the invitation link and the answer token,
// the version 1 message loop against a stand-in for the connect page, and the version 2 pair.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/encoding.h"
#include "core/random.h"
#include "core/rfc3339.h"
#include "peer/signaling/envelope.h"
#include "platform/testing/netns.h"
#include "session/peersession/session.h"
#include "session/share/commands.h"
#include "session/share/console.h"
#include "session/share/invitation.h"
#include "session/share/testing/string_io.h"
#include "share_process.h"
#include "share_v1_joiner.h"

namespace cadrem::share {
namespace {

using testing::ConsoleProcess;

// CADREM_SHARE_CONSOLE must be defined when this is compiled; the process tests start the program
// it names, while the later in-process tests call run_with_events directly.
const std::string kProgram = CADREM_SHARE_CONSOLE;

// The text runs from the first character of output to the space after the prompt, with no line
// feed at its end. DefaultPreviewAndDenial compares it for equality, so a change of one character
// in the console's wording has to be made here too.
const std::string kV1Preview =
    "Temporary Cadrem share request\n"
    "profile: message.v1\n"
    "resource: empty.v1\n"
    "duration: 10m0s\n"
    "max streams: 1\n"
    "max application plaintext: 16777216 bytes\n"
    "max frame bytes: 16384\n"
    "connect page: https://cadrem.invalid/connect\n"
    "No service or persistent device record will be installed.\n"
    "Approve this exact temporary grant? [y/N]: ";

// Takes the line after the invitation heading. The leading line feed in `head` pins the heading to
// the start of a line. An output without the heading gives an empty string; a link not yet
// followed by a line feed is returned as far as it has been read, because the length then runs
// past the end and substr cuts it.
std::string link_of(const std::string& output) {
  const std::string head = "\nInvitation (share only with the intended peer):\n";
  const size_t at = output.find(head);
  if (at == std::string::npos) return "";
  const size_t start = at + head.size();
  return output.substr(start, output.find('\n', start) - start);
}

// Each search starts one character after the last match, not after its end, so overlapping matches
// count as well: "aa" is found twice in "aaa".
size_t count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != s.npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

TEST(ShareConsole, DefaultPreviewAndDenial) {
  ConsoleProcess p(kProgram, {});
  ASSERT_TRUE(p.read_until_contains("[y/N]: "));
  // Equality, not a search: nothing may be written before the preview, and the prompt is the last
  // thing on the screen while the console waits.
  EXPECT_EQ(p.output(), kV1Preview);
  p.line("n");
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.error_output(), "SHARE_CONSENT_DENIED\n");
  // The output is compared again after the exit to show that a denial adds nothing to standard
  // output; its code goes to standard error alone.
  EXPECT_EQ(p.output(), kV1Preview);
}

TEST(ShareConsole, ConsentLines) {
  struct Case {
    const char* input;  // written before the input is closed
    const char* error;
  };
  // Consent leads on to the invitation; the answer then never comes.
  const Case cases[] = {
      {"Y\n", "SHARE_INPUT_CLOSED\n"},      {"yes\n", "SHARE_INPUT_CLOSED\n"},
      {"YES\n", "SHARE_INPUT_CLOSED\n"},    {" y \n", "SHARE_INPUT_CLOSED\n"},
      {"ok\n", "SHARE_CONSENT_DENIED\n"},   {"\n", "SHARE_CONSENT_DENIED\n"},
      {"yess\n", "SHARE_CONSENT_DENIED\n"}, {"", "SHARE_INPUT_CLOSED\n"},
  };
  // A fresh process for each case, since a run asks for consent once and ends with status 1 in
  // each of these cases.
  for (const auto& c : cases) {
    ConsoleProcess p(kProgram, {});
    ASSERT_TRUE(p.read_until_contains("[y/N]: "));
    p.write(c.input);
    // SHARE_INPUT_CLOSED alone cannot tell an accepted consent from an input closed at the consent
    // prompt, as the empty case shows. For the accepted lines the test therefore waits for the
    // answer prompt, which proves that consent was taken before the input closes.
    if (std::string(c.error) == "SHARE_INPUT_CLOSED\n" && *c.input) {
      ASSERT_TRUE(p.read_until_contains("answer> ")) << c.input;
    }
    // Closing comes after the answer prompt was seen, so for accepted lines it is the wait for the
    // token that fails, not the consent.
    p.close_input();
    EXPECT_EQ(p.wait(), 1) << c.input;
    EXPECT_EQ(p.error_output(), c.error) << "input " << c.input;
  }
}

TEST(ShareConsole, ArgumentErrors) {
  // The times lie at the edges: 59s is too short, and 1801s is one second over the 30m (1800 s)
  // that V2PreviewAndLink has accepted. The rest are repeated, missing or mismatched options.
  const std::vector<std::vector<std::string>> cases = {
      {"--expires", "59s"},
      {"--expires", "1801s"},
      {"--expires", "90.5s"},
      {"--v2", "--v2"},
      {"--diagnostic-log", "/tmp/x"},
      {"--v2", "--diagnostic-log", "x"},
      {"join", "--v2", "--expires", "10m"},
      {"join"},
      {"join", "--v2", "--allow", "message"},
  };
  for (const auto& args : cases) {
    ConsoleProcess p(kProgram, args);
    p.close_input();
    EXPECT_EQ(p.wait(), 1);
    // SHARE_ARGUMENTS_INVALID is 23 characters long. Comparing that prefix leaves room for detail
    // after the code.
    EXPECT_EQ(p.error_output().substr(0, 23), "SHARE_ARGUMENTS_INVALID")
        << args[0] << " " << args[1];
    // Nothing on standard output means the arguments were refused before a preview or prompt was
    // written.
    EXPECT_EQ(p.output(), "");
  }
  // The test program takes --connect-url off the front and hands the value to share::run apart
  // from the other arguments, and a bad one has an error code of its own. The input stays open
  // here, so the run must end without waiting for a line.
  ConsoleProcess url(kProgram, {"--connect-url", "https://cadrem.invalid/connect?x"});
  EXPECT_EQ(url.wait(), 1);
  EXPECT_EQ(url.error_output(), "SHARE_CONNECT_URL_INVALID\n");
}

TEST(ShareConsole, V2PreviewAndLink) {
  // --connect-url has to come first, because the test program stops looking for its own options at
  // the first argument it does not know. --expires is given twice to show that the last one wins:
  // the preview says 30m0s, not 10m0s.
  ConsoleProcess p(kProgram, {"--connect-url", "http://127.0.0.1:8080/connect", "--v2", "--expires",
                              "10m", "--expires", "30m"});
  // Version 2 writes this notice after the consent prompt, so waiting for the prompt alone could
  // leave the comparison below with half the text.
  ASSERT_TRUE(p.read_until_contains("after its exact preview.\n"));
  EXPECT_EQ(p.output(),
            "Temporary Cadrem share request\n"
            "profile: message.v1\n"
            "resource: empty.v1\n"
            "duration: 30m0s\n"
            "max streams: 1\n"
            "max encrypted record bytes: 16384 bytes\n"
            "max frame bytes: 16384\n"
            "connect page: http://127.0.0.1:8080/connect\n"
            "No service or persistent device record will be installed.\n"
            "Allow this temporary connection (no message grant yet)? [y/N]: "
            "Peer Session v2: connection consent only. Each message grant requires a separate "
            "/approve action after its exact preview.\n");
  p.line("y");
  ASSERT_TRUE(p.read_until_contains("answer> "));
  const std::string link = link_of(p.output());
  // One marker of version 2 and none of version 1, so a link cannot carry both and be read as
  // either.
  EXPECT_EQ(count(link, "#x6.v2."), 1u);
  EXPECT_EQ(count(link, "x6.v1."), 0u);
  EXPECT_TRUE(link.starts_with("http://127.0.0.1:8080/connect#x6.v2."));
  // Decoding needs the current time because an invitation has an expiry. The decoded terms must
  // match what the preview promised: 16384 bytes, and 30m as 30 * 60 * 1000 = 1'800'000 ms.
  auto d = decode_v2_invitation(link, std::chrono::system_clock::now());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->invitation.max_bytes, 16384u);
  EXPECT_EQ(d->invitation.duration_ms, 1'800'000);
  EXPECT_TRUE(p.output().ends_with(
      "\n\nThe browser will show one encrypted answer token. Paste it here:\nanswer> "));
  // An answer token that is no token.
  p.line("cadrem-answer-v1.AAAA=");
  // The bad token ends the run with status 1; there is no second prompt for another try.
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.error_output(), "SHARE_ANSWER_INVALID\n");
}

// A version 2 link on the built-in connect page, valid for ten minutes from now, whose offer is
// sealed under `offer_secret`.
std::string v2_link(ByteView secret, ByteView offer_secret, int64_t ahead_ms = 600'000) {
  // The offer is sealed under its own secret while the invitation below is encoded under `secret`.
  // Passing two different values makes a link whose invitation decodes but whose offer does not
  // open.
  auto codec = signaling::new_codec(offer_secret, signaling::kRoleInitiator);
  // A single SDP line is enough, because the tests that use these links end at the consent or
  // before it and never connect.
  signaling::Signal offer{"offer", "v=0\r\n", std::nullopt};
  Invitation inv;
  inv.schema = std::string(kInvitationSchema);
  inv.profile = "message.v1";
  inv.resource = "empty.v1";
  // The expiry is counted from the wall clock in milliseconds, so `ahead_ms` may be negative: -1
  // gives a link that ran out one millisecond before it was made.
  inv.expires_at_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() +
                           ahead_ms;
  // The duration stays at ten minutes whatever `ahead_ms` is, so a case can move the expiry alone.
  inv.duration_ms = 600'000;
  inv.max_streams = 1;
  inv.max_bytes = 16384;
  inv.max_frame_bytes = 16384;
  inv.offer = *(*codec)->seal(offer);
  // encode_invitation writes the version 1 marker. Both markers are 7 characters long, so the swap
  // changes the version and leaves the rest of the link as it was. If the marker were absent,
  // replace would throw for a position out of range.
  std::string link = *encode_invitation("https://cadrem.invalid/connect", secret, inv);
  link.replace(link.find("#x6.v1."), 7, "#x6.v2.");
  return link;
}

TEST(ShareConsole, JoinRefusesLinksBeforeConsent) {
  const Bytes secret(32, 3);
  // The first case turns the marker back to version 1, so the link differs from an accepted one in
  // its version digit alone.
  std::string v1 = v2_link(secret, secret);
  v1.replace(v1.find("#x6.v2."), 7, "#x6.v1.");
  // Four ways to fail: the wrong version, an expiry 1'860'000 + 60'000 ms (32 minutes) ahead, one
  // already past, and an offer sealed under another secret. The first three fail as an invitation;
  // the last gets past that stage and fails on the offer, hence its different code.
  const std::pair<std::string, std::string> cases[] = {
      {v1, "SHARE_V2_INVITATION_INVALID\n"},
      {v2_link(secret, secret, 1'860'000 + 60'000), "SHARE_V2_INVITATION_INVALID\n"},
      {v2_link(secret, secret, -1), "SHARE_V2_INVITATION_INVALID\n"},
      {v2_link(secret, Bytes(32, 4)), "SHARE_OFFER_INVALID\n"},
  };
  const std::string prompt =
      "Paste the intended peer's v2 invitation (kept out of command arguments):\n";
  for (const auto& [link, error] : cases) {
    ConsoleProcess p(kProgram, {"join", "--v2"});
    p.line(link);
    // The input is still open, so the exit is caused by the link itself and not by a closed input.
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.error_output(), error);
    // The paste prompt is the whole output: a refused link shows no terms and asks for no consent.
    EXPECT_EQ(p.output(), prompt);
  }
  // A sound link reaches the terms; closing the input at the consent ends the run.
  ConsoleProcess p(kProgram, {"join", "--v2"});
  p.line(v2_link(secret, secret));
  ASSERT_TRUE(p.read_until_contains("Allow connection? [y/N]: "));
  // What follows the prompt is cut into a fixed head, the expiry and a fixed tail. The expiry
  // changes with each run, so it is taken out and parsed instead of compared.
  const std::string terms = p.output().substr(prompt.size());
  const std::string head =
      "Temporary v2 message connection\nresource: empty.v1\nmax encrypted record bytes per "
      "grant: 16384\nexpires: ";
  const std::string tail = "\nNo grant is approved by connecting. Allow connection? [y/N]: ";
  ASSERT_TRUE(terms.starts_with(head) && terms.ends_with(tail)) << terms;
  // The subtraction relies on the assertion above: with the head and tail both in place, what lies
  // between them is the time.
  const std::string expires = terms.substr(head.size(), terms.size() - head.size() - tail.size());
  auto when = parse_rfc3339(expires);
  ASSERT_TRUE(when) << expires;
  EXPECT_EQ(when->nanoseconds, 0u);  // whole seconds
  // "Z" must appear exactly when the offset is zero. A machine in another time zone shows a
  // numeric offset, and the check holds there too.
  EXPECT_TRUE(expires.ends_with("Z") == (when->offset_seconds == 0)) << expires;
  p.close_input();
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.error_output(), "SHARE_INPUT_CLOSED\n");
}

// The initiating side of version 1 up to its loop, answered by the stand-in joiner.
struct V1Pair {
  ConsoleProcess console{kProgram, {}};
  testing::V1Joiner joiner;
  Context ctx;

  // Returns void because the ASSERT macros need it. A fatal failure in here leaves just this
  // function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void connect() {
    ASSERT_TRUE(console.read_until_contains("[y/N]: "));
    console.line("y");
    ASSERT_TRUE(console.read_until_contains("answer> "));
    // The order is that of the exchange: the joiner makes its answer from the link, the console is
    // given the token, and only then can the joiner's connect finish.
    auto token = joiner.answer(ctx, link_of(console.output()));
    ASSERT_TRUE(token) << token.error().text();
    console.line(*token);
    auto connected = joiner.connect(ctx);
    ASSERT_TRUE(connected) << connected.error().text();
    ASSERT_TRUE(console.read_until_contains("Type a message, or /stop to end.\n"));
    EXPECT_TRUE(console.output().ends_with(
        "answer> Connected: Direct (host/host). Type a message, or /stop to end.\n"));
    // Everything up to the ready line lies before this mark, so a test's since_mark shows just
    // what its own traffic produced.
    console.mark();
  }
};

TEST(ShareConsoleV1, MessagesBothWays) {
  V1Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.connect());
  auto& c = pair.console;

  c.line("<b>hi</b>");
  auto sent = pair.joiner.next(pair.ctx);
  ASSERT_TRUE(sent) << sent.error().text();
  const std::string head = R"({"type":"message","id":")";
  const std::string middle = R"(","text":"\u003cb\u003ehi\u003c/b\u003e","sentAt":)";
  // The identifier and the time differ on each run, so the record is checked in pieces around
  // them. A 16-byte identifier takes 22 base64url characters (128 bits at 6 a character, rounded
  // up), which is why 22 are decoded here and skipped below.
  ASSERT_TRUE(sent->starts_with(head)) << *sent;
  EXPECT_TRUE(base64url_decode(sent->substr(head.size(), 22))) << *sent;
  EXPECT_EQ(sent->substr(head.size() + 22, middle.size()), middle);
  EXPECT_TRUE(sent->ends_with("}"));

  // A text of 4001 characters is refused on the sender's side with a record on its own console;
  // the session goes on.
  c.line(std::string(4001, 'x'));
  ASSERT_TRUE(c.read_until_contains("\n"));
  EXPECT_EQ(c.since_mark(),
            "{\"kind\":\"local-message-rejected\",\"reason\":\"MESSAGE_SIZE_INVALID\"}\n");
  // The next line is refused for the same reason, so the first record has to be put behind a mark
  // before waiting for the second.
  c.mark();
  // The longest line the reader takes, then more traffic still flows.
  c.line(std::string(65535, 'y'));
  ASSERT_TRUE(c.read_until_contains("MESSAGE_SIZE_INVALID"));
  // From here on the output must hold the one good peer message and nothing else, which is how the
  // test shows that the two malformed messages sent next leave no line behind.
  c.mark();

  // 16 bytes make the 22-character identifier that a message needs. Dropping one character gives
  // the first malformed message; the second has a full identifier but no text.
  const std::string id = base64url_encode(Bytes(16, 9));
  ASSERT_TRUE(pair.joiner.send_json(
      pair.ctx, R"({"type":"message","id":")" + id.substr(1) + R"(","text":"short id"})"));
  ASSERT_TRUE(pair.joiner.send_json(pair.ctx, R"({"type":"message","id":")" + id + R"("})"));
  ASSERT_TRUE(pair.joiner.send_json(
      pair.ctx, R"({"type":"message","id":")" + id + R"(","text":"a & b","sentAt":42})"));
  ASSERT_TRUE(c.read_until_contains("\n"));
  EXPECT_EQ(c.since_mark(), R"({"id":")" + id +
                                R"(","kind":"peer-message","sentAt":42,"text":"a \u0026 b"})"
                                "\n");
  // This is the joiner's next record after "<b>hi</b>", so neither of the oversized lines was sent
  // to it, and the message with the short identifier was not acknowledged.
  auto ack = pair.joiner.next(pair.ctx);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, R"({"type":"message-delivered","id":")" + id + R"("})");

  ASSERT_TRUE(pair.joiner.send_json(pair.ctx, R"({"type":"session-end"})"));
  // The peer ending the session counts as an orderly end: status 0, with the reason in the last
  // record of the output.
  EXPECT_EQ(c.wait(), 0) << c.error_output();
  EXPECT_TRUE(c.output().ends_with(R"({"kind":"share-ended","reason":"peer-ended"})"
                                   "\n"));
}

TEST(ShareConsoleV1, OverlongLineAndStop) {
  {
    V1Pair pair;
    ASSERT_NO_FATAL_FAILURE(pair.connect());
    // One character more than the 65535 that MessagesBothWays sends. That line was read and then
    // refused as a message; this one cannot be taken by the reader at all and ends the run with
    // status 1.
    pair.console.line(std::string(65536, 'z'));
    EXPECT_EQ(pair.console.wait(), 1);
    EXPECT_EQ(pair.console.error_output(), "SHARE_INPUT_INVALID\n");
  }
  V1Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.connect());
  pair.console.line("/stop");
  // The peer is told of the stop before the process exits, so it can tell an orderly end from a
  // lost connection.
  auto bye = pair.joiner.next(pair.ctx);
  ASSERT_TRUE(bye);
  EXPECT_EQ(*bye, R"({"type":"session-end"})");
  EXPECT_EQ(pair.console.wait(), 0);
}

// The end of the run's context inside the loop is an orderly end.
TEST(ShareConsoleV1, ContextEndIsExpiredOrCanceled) {
  // This test runs the console inside its own process, since it needs the context's cancel
  // function. It therefore sets up the engine as the test program does: loopback only and an empty
  // list of ICE servers.
  rtc::EngineConfig ec(real_steady_clock());
  ec.loopback_only = true;
  webrtcpeer::Options base;
  base.api = *rtc::make_engine(ec);
  base.ice_servers = std::vector<std::string>{};
  testing::PipeInput in;
  testing::StringOutput out;
  std::vector<Event> events;
  auto [ctx, cancel] = Context::with_cancel(Context());
  Status result = ok();
  // The task writes `result` and `events` without a lock. That holds because the test reads them
  // only after joining the thread.
  std::thread run_task([&] {
    result = run_with_events(
        ctx, {real_steady_clock(), system_clock(), system_entropy()}, {}, &in, &out, "",
        [&](const Event& e) { events.push_back(e); }, base);
  });
  // The consent may be written before the prompt appears; it waits in the pipe until the console
  // reads it.
  in.write("y\n");
  ASSERT_TRUE(out.wait_for("answer> "));
  testing::V1Joiner joiner;
  auto token = joiner.answer(Context(), link_of(out.text()));
  ASSERT_TRUE(token);
  in.write(*token + "\n");
  ASSERT_TRUE(joiner.connect(Context()));
  ASSERT_TRUE(out.wait_for("/stop to end.\n"));
  // "Connected" comes before the payload channel's handshake; a message shown means the loop
  // runs (an end during the handshake is the handshake's failure).
  const std::string id = base64url_encode(Bytes(16, 5));
  ASSERT_TRUE(
      joiner.send_json(Context(), R"({"type":"message","id":")" + id + R"(","text":"here"})"));
  ASSERT_TRUE(out.wait_for("\"kind\":\"peer-message\""));
  cancel();
  // The join comes before the checks: it makes the task's writes visible here and shows that the
  // cancellation does end the run.
  run_task.join();
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_TRUE(out.text().ends_with(R"({"kind":"share-ended","reason":"expired-or-canceled"})"
                                   "\n"));
  // A version 1 run reports two events, the approval and the invitation. The messages and the end
  // of the share appear in the output but not here.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "approval");
  // \xC2\xB7 is the UTF-8 form of the middle dot. The space after it also ends the hex escape,
  // which would otherwise take in a following hex digit.
  EXPECT_EQ(events[0].value,
            "Temporary peer connection \xC2\xB7 10m0s. Each feature requires separate approval.");
  EXPECT_EQ(events[1].kind, "invitation");
  EXPECT_EQ(events[1].value, link_of(out.text()));
}

}  // namespace
}  // namespace cadrem::share

namespace cadrem::share {
namespace {

// The value of `key` in a one-line record: a text without its quotes, or a number as written.
std::string field(const std::string& record, const std::string& key) {
  // The first match wins and a quoted value ends at the next quote, so this suits identifiers and
  // counts but not texts with escaped quotes. For example, "chunkCount":3, gives 3. A missing key,
  // or a value such as true, gives an empty string, which callers catch through their size or
  // empty checks.
  const std::string head = "\"" + key + "\":";
  const size_t at = record.find(head);
  if (at == std::string::npos) return "";
  const size_t start = at + head.size();
  if (record.compare(start, 1, "\"") == 0) {
    return record.substr(start + 1, record.find('"', start + 1) - start - 1);
  }
  return record.substr(start, record.find_first_not_of("0123456789", start) - start);
}

std::string upper(std::string s) {
  // toupper is defined for values of unsigned char and EOF, so a char that may be negative is
  // converted first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Two version 2 consoles connected through their link and answer token, each inside network
// namespace `netns[i]` when given.
struct V2Pair {
  // Held by pointer because the arguments and namespaces are known only when connect runs, and
  // building a ConsoleProcess starts it.
  std::unique_ptr<ConsoleProcess> initiator, joiner;

  void connect(const std::string& netns_a = "", const std::string& netns_b = "") {
    std::vector<std::string> base;
    if (!netns_a.empty()) base.push_back("--any-interface");
    std::vector<std::string> i_args = base, j_args = base;
    i_args.push_back("--v2");
    j_args.insert(j_args.end(), {"join", "--v2"});
    initiator = std::make_unique<ConsoleProcess>(kProgram, i_args, netns_a);
    joiner = std::make_unique<ConsoleProcess>(kProgram, j_args, netns_b);
    auto& i = *initiator;
    auto& j = *joiner;
    ASSERT_TRUE(i.read_until_contains("exact preview.\n"));
    i.line("y");
    ASSERT_TRUE(i.read_until_contains("answer> "));
    const std::string link = link_of(i.output());
    ASSERT_TRUE(j.read_until_contains("(kept out of command arguments):\n"));
    j.line(link);
    ASSERT_TRUE(j.read_until_contains("Allow connection? [y/N]: "));
    // Marked before the consent so that since_mark below can show that the answer token, between
    // two line feeds, is the first thing written after it.
    j.mark();
    j.line("y");
    const std::string token = j.next_line_with("cadrem-answer-v1.");
    // No token means that the joiner failed. Waiting for its exit lets the message below include
    // the whole of its error output.
    if (token.empty()) j.wait();
    ASSERT_FALSE(token.empty()) << j.output() << j.error_output();
    EXPECT_TRUE(j.since_mark().starts_with("\n" + token + "\n"));
    i.mark();
    i.line(token);
    const std::string ready = i.next_line_with("\"kind\":\"v2-ready\"");
    ASSERT_FALSE(ready.empty()) << i.output() << i.error_output();
    // The two lines must follow each other with nothing between them: first the connection, then
    // the ready record.
    EXPECT_EQ(i.since_mark(),
              "Connected: Direct (host/host). Type a message, or /stop to end.\n" + ready + "\n");
    std::string forms;
    // Builds the inside of a JSON array: the first form gets an opening quote, later ones a comma
    // and a quote, so forms a and b give "a","b". Taking them from command_forms keeps this check
    // in step when a command is added.
    for (const auto& f : command_forms()) forms += (forms.empty() ? "\"" : ",\"") + f + "\"";
    EXPECT_EQ(ready,
              "{\"approval\":\"local terminal action required for every request\",\"commands\":[" +
                  forms + "],\"kind\":\"v2-ready\",\"logSourceConfigured\":false}");
    const std::string joined = j.next_line_with("\"kind\":\"v2-ready\"");
    // Both sides offer the same commands and write the same ready record. The "Connected" line
    // belongs to the initiator alone, as the next check shows.
    EXPECT_EQ(joined, ready);
    EXPECT_EQ(j.output().find("Connected"), std::string::npos);
  }

  // Asks from the initiator, approves on the joiner: the grant's identifier.
  std::string grant(const std::string& request_command, const std::string& kind) {
    return grant(*initiator, *joiner, request_command, kind);
  }
  // Asks from `i`, approves on `j`.
  static std::string grant(ConsoleProcess& i, ConsoleProcess& j, const std::string& request_command,
                           const std::string& kind, std::string* preview_out = nullptr) {
    // The request identifier links the two consoles: `i` prints it, `j` shows a preview that
    // carries it, and `j` approves by it. The grant identifier that `j` then prints leads back to
    // the record on `i`.
    i.line(request_command);
    const std::string requested = i.next_line_with("\"kind\":\"" + kind + "\"");
    const std::string request_id = field(requested, "requestId");
    // EXPECT is used here because an ASSERT cannot stand in a function that returns a value. After
    // a failure the function carries on, and the later lookups fail too.
    EXPECT_EQ(request_id.size(), 32u) << requested;
    // Looked up by identifier, not by kind, so that previews of earlier requests still waiting on
    // `j` are passed over.
    const std::string preview = j.next_line_with(request_id);
    EXPECT_NE(preview.find("\"kind\":\"v2-approval-required\""), std::string::npos) << preview;
    if (preview_out) *preview_out = preview;
    j.line("/approve " + request_id);
    const std::string approved = j.next_line_with("\"kind\":\"v2-approved\"");
    const std::string grant_id = field(approved, "grantId");
    EXPECT_EQ(approved, "{\"action\":\"approve\",\"grantId\":\"" + grant_id +
                            "\",\"kind\":\"v2-approved\",\"subject\":\"" + request_id + "\"}");
    // Waiting until the grant has reached `i` lets the caller open it at once; without this the
    // open command could arrive before the grant.
    const std::string received = i.next_line_with(grant_id);
    EXPECT_NE(received.find("\"kind\":\"v2-grant-received\""), std::string::npos) << received;
    return grant_id;
  }
};

// One long session on purpose, since later steps use what earlier ones left: the bundle carries
// the service state served before it, and the health request stays pending while the bundle goes
// through.
TEST(ShareConsoleV2, LoopbackPair) {
  V2Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.connect());
  auto& i = *pair.initiator;
  auto& j = *pair.joiner;

  // A message round trip.
  const std::string grant = pair.grant("/request", "v2-requested");
  i.line("/open " + grant);
  const std::string open = i.next_line_with("\"kind\":\"v2-stream-open\"");
  const std::string stream = field(open, "streamId");
  ASSERT_EQ(stream.size(), 32u) << open;
  // The identifier is typed in capitals to show that case does not matter. The sender's record
  // repeats it as typed, while the joiner reports the stream in its own lower case.
  i.line("/send " + upper(stream) + " <b>hi</b>");
  EXPECT_EQ(i.next_line_with("\"kind\":\"v2-sent\""),
            "{\"action\":\"send\",\"kind\":\"v2-sent\",\"streamId\":\"" + upper(stream) +
                "\",\"subject\":\"" + upper(stream) +
                "\",\"text\":\"\\u003cb\\u003ehi\\u003c/b\\u003e\"}");
  EXPECT_EQ(j.next_line_with("\"kind\":\"v2-message\""),
            "{\"kind\":\"v2-message\",\"streamId\":\"" + stream +
                "\",\"text\":\"\\u003cb\\u003ehi\\u003c/b\\u003e\"}");

  // Malformed lines, and a burst of commands while one runs.
  const std::string rejected =
      R"({"kind":"v2-command-rejected","reason":"SHARE_ARGUMENTS_INVALID"})";
  // An empty line, plain text, a command with an argument too many and one cut short. "/stop now"
  // must be refused and must not end the session.
  for (const char* bad : {"", "hello", "/stop now",
                          "/send "
                          "0011"}) {
    i.line(bad);
    EXPECT_EQ(i.next_line_with("v2-command-rejected"), rejected) << bad;
  }
  // A request and a dozen lines behind it in one write: those the console reads while the
  // request runs are refused as busy, the rest as malformed; each gets one answer. (A loaded
  // machine can finish the request before the console reads the next line, so the burst is long.)
  constexpr int kBehind = 12;
  std::string burst = "/request\n";
  for (int n = 0; n < kBehind; ++n) burst += "hello\n";
  // Sent as one write so that the lines are already waiting while the request runs. Writing them
  // one by one would give the console time to finish between them.
  i.write(burst);
  int busy = 0, invalid = 0, done = 0;
  // Thirteen answers are due, one for the request and twelve for the lines behind it. Records of
  // other kinds are read and not counted; if an answer is missing, the empty line stops the loop.
  while (busy + invalid + done < kBehind + 1) {
    const std::string line = i.next_line_with("\"kind\":\"v2-");
    ASSERT_FALSE(line.empty());
    if (line == R"({"kind":"v2-command-rejected","reason":"V2_COMMAND_BUSY"})") ++busy;
    if (line == rejected) ++invalid;
    if (line.find("\"kind\":\"v2-requested\"") != std::string::npos) ++done;
  }
  // How the twelve split between busy and malformed depends on timing, so only one busy answer is
  // required. The request itself must go through exactly once, and the joiner is left with a
  // preview that nobody approves.
  EXPECT_GE(busy, 1);
  EXPECT_EQ(done, 1);

  // Service status and device health through commands: the joiner serves what it granted.
  const std::string service = pair.grant("/service-request", "v2-service-requested");
  i.line("/service-open " + service);
  const std::string service_stream =
      field(i.next_line_with("\"kind\":\"v2-service-open\""), "streamId");
  // Opening the stream collects nothing by itself: the joiner is told that a local command is
  // needed, and the state goes out after its /service-collect.
  const std::string announced = j.next_line_with("\"kind\":\"v2-service-ready\"");
  EXPECT_EQ(announced,
            "{\"collection\":\"local /service-collect action required\",\"kind\":"
            "\"v2-service-ready\",\"streamId\":\"" +
                service_stream + "\"}");
  j.line("/service-collect " + upper(service_stream));
  // Unlike the record for /send, this one gives the stream in lower case and keeps the typed
  // capitals in the subject only.
  EXPECT_EQ(j.next_line_with("\"kind\":\"v2-service-sent\""),
            "{\"action\":\"service-collect\",\"kind\":\"v2-service-sent\",\"streamId\":\"" +
                service_stream + "\",\"subject\":\"" + upper(service_stream) + "\"}");
  const std::string state = i.next_line_with("\"kind\":\"v2-service-state\"");
  EXPECT_NE(state.find("\"streamId\":\"" + service_stream + "\""), std::string::npos) << state;

  i.line("/health-request");
  // The request is kept unapproved here, and its identifier is used again after the bundle
  // exchange.
  const std::string health_id =
      field(i.next_line_with("\"kind\":\"v2-health-requested\""), "requestId");
  const std::string health_preview = j.next_line_with(health_id);
  EXPECT_NE(health_preview.find("\"feature\":\"device.health.read.v1\""), std::string::npos);
  EXPECT_NE(health_preview.find("\"featureId\":1281"), std::string::npos);
  // The joiner (direction 2) produces: all of the budget is its share.
  EXPECT_NE(health_preview.find("\"direction1Bytes\":0,\"direction2Bytes\":65536"),
            std::string::npos)
      << health_preview;

  // A diagnostic bundle the other way: the joiner bundles what it already served and sends it.
  j.line("/bundle-cancel");
  // A cancel with nothing prepared is answered like any other and is no error.
  EXPECT_EQ(j.next_line_with("v2-bundle-canceled"), R"({"kind":"v2-bundle-canceled"})");
  j.line("/bundle-prepare 15");
  const std::string prepared = j.next_line_with("\"kind\":\"v2-bundle-prepared\"");
  // Both numbers depend on what the bundle holds, so they are read from this record and then
  // expected again in the preview, the send and the receipt.
  const std::string chunks = field(prepared, "chunkCount");
  const std::string length = field(prepared, "documentLength");
  ASSERT_FALSE(chunks.empty() || length.empty()) << prepared;
  EXPECT_EQ(prepared, "{\"action\":\"bundle-prepare\",\"chunkCount\":" + chunks +
                          ",\"documentLength\":" + length +
                          ",\"kind\":\"v2-bundle-prepared\",\"pendingApproval\":true,"
                          "\"sectionMask\":15,\"subject\":\"15\"}");
  std::string bundle_preview;
  // The roles are turned round: the joiner asks and the initiator approves, because the side that
  // sends the bundle needs the grant.
  const std::string bundle_grant =
      V2Pair::grant(j, i, "/bundle-request", "v2-bundle-requested", &bundle_preview);
  EXPECT_NE(bundle_preview.find("\"feature\":\"diagnostic.bundle.v1\""), std::string::npos);
  // The comma after the length matters: without it, 12 would also match a length of 123.
  EXPECT_NE(bundle_preview.find("\"documentLength\":" + length + ","), std::string::npos);
  // The producing joiner's share is the whole sealed maximum.
  EXPECT_NE(bundle_preview.find("\"direction1Bytes\":0,\"direction2Bytes\":81920"),
            std::string::npos)
      << bundle_preview;
  j.line("/bundle-open " + bundle_grant);
  const std::string bundle_stream =
      field(j.next_line_with("\"kind\":\"v2-bundle-open\""), "streamId");
  j.line("/bundle-send " + bundle_stream);
  // chunksSent must equal the chunkCount prepared earlier, so one command sends the whole bundle.
  // Delivery is still reported as NOT_VERIFIED; the receipt is checked on the other console.
  EXPECT_EQ(j.next_line_with("\"kind\":\"v2-bundle-send\""),
            "{\"action\":\"bundle-send\",\"chunksSent\":" + chunks +
                ",\"complete\":true,\"delivery\":\"NOT_VERIFIED\",\"kind\":\"v2-bundle-send\","
                "\"subject\":\"" +
                bundle_stream + "\"}");
  // Only the service section had a source; its one state is in the document.
  const std::string received = i.next_line_with("\"kind\":\"v2-bundle-received\"");
  // The bytes received equal the prepared documentLength, so the document arrived whole.
  EXPECT_TRUE(received.starts_with("{\"bytes\":" + length +
                                   ",\"kind\":\"v2-bundle-received\",\"outputPersisted\":false,"
                                   "\"sections\":[{\"itemCount\":0,"))
      << received;
  EXPECT_NE(received.find("{\"itemCount\":1,"), std::string::npos) << received;
  EXPECT_TRUE(received.ends_with(",\"section\":4,\"status\":1}]}")) << received;
  // Sent and so used up: nothing left to send on that stream, and a cancel closes it.
  j.line("/bundle-send " + bundle_stream);
  // A second send is answered with zero chunks and a reason, not with a rejection, and this form
  // has no action or subject.
  EXPECT_EQ(j.next_line_with("\"kind\":\"v2-bundle-send\""),
            "{\"chunksSent\":0,\"complete\":false,\"delivery\":\"NOT_VERIFIED\",\"kind\":"
            "\"v2-bundle-send\",\"reason\":\"DIAGNOSTIC_BUNDLE_SENDER_COMPLETE\"}");
  j.line("/bundle-cancel");
  EXPECT_EQ(j.next_line_with("v2-bundle-canceled"), R"({"kind":"v2-bundle-canceled"})");

  // The health request, still pending, through to a state.
  j.line("/approve " + health_id);
  const std::string health_grant = field(j.next_line_with("\"kind\":\"v2-approved\""), "grantId");
  // The record is not examined; reading up to it makes sure that the grant has arrived before the
  // open command is sent.
  i.next_line_with(health_grant);
  i.line("/health-open " + health_grant);
  const std::string health_stream =
      field(i.next_line_with("\"kind\":\"v2-health-open\""), "streamId");
  EXPECT_EQ(j.next_line_with("\"kind\":\"v2-health-ready\""),
            "{\"collection\":\"local /health-collect action required\",\"kind\":"
            "\"v2-health-ready\",\"streamId\":\"" +
                health_stream + "\"}");
  j.line("/health-collect " + health_stream);
  EXPECT_EQ(field(j.next_line_with("\"kind\":\"v2-health-sent\""), "streamId"), health_stream);
  const std::string health_state = i.next_line_with("\"kind\":\"v2-health-state\"");
  EXPECT_NE(health_state.find("\"streamId\":\"" + health_stream + "\""), std::string::npos)
      << health_state;
  EXPECT_NE(health_state.find("\"logicalCpuCount\":"), std::string::npos) << health_state;

  // A cursor sample reaches the peer's console.
  const std::string cursor = pair.grant("/cursor-request", "v2-cursor-requested");
  i.line("/cursor-open " + cursor);
  const std::string lane = field(i.next_line_with("\"kind\":\"v2-cursor-open\""), "laneId");
  ASSERT_EQ(lane.size(), 32u);
  // The three numbers come out at the joiner as x 65535, y 20 and visibility 1.
  i.line("/cursor-send " + lane + " 65535 20 1");
  // The pattern is cut short so that it matches a cursor record of another kind too; if one came
  // in place of the sent record, the comparison would show it.
  EXPECT_EQ(i.next_line_with("\"kind\":\"v2-cursor-"),
            "{\"action\":\"cursor-send\",\"kind\":\"v2-cursor-sent\",\"laneId\":\"" + lane +
                "\",\"subject\":\"" + lane + "\"}");
  const std::string sample = j.next_line_with("\"kind\":\"v2-cursor-state\"");
  EXPECT_TRUE(sample.starts_with("{\"kind\":\"v2-cursor-state\",\"laneId\":\"" + lane +
                                 "\",\"sequence\":1,\"surfaceGeneration\":1,\"surfaceId\":\""))
      << sample;
  EXPECT_TRUE(sample.ends_with("\",\"visibility\":1,\"x\":65535,\"y\":20}")) << sample;

  // A whiteboard the initiator draws on and the joiner watches: every line is a stroke of its
  // own, and a clear empties the board on both sides.
  std::string board_preview;
  const std::string board =
      V2Pair::grant(i, j, "/whiteboard-request", "v2-whiteboard-requested", &board_preview);
  EXPECT_NE(board_preview.find("\"feature\":\"collab.whiteboard.v1\""), std::string::npos)
      << board_preview;
  i.line("/whiteboard-open " + board);
  const std::string board_stream =
      field(i.next_line_with("\"kind\":\"v2-whiteboard-open\""), "streamId");
  ASSERT_EQ(board_stream.size(), 32u);
  // The numbers are two points, (1, 2) and (65535, 4), which come back as the Points of the
  // stroke.
  const std::string line_command = "/whiteboard-line " + board_stream + " 1 2 65535 4";
  const std::string board_sent =
      "{\"action\":\"whiteboard-line\",\"kind\":\"v2-whiteboard-sent\","
      "\"subject\":\"" +
      board_stream + "\"}";
  i.line(line_command);
  EXPECT_EQ(i.next_line_with("\"kind\":\"v2-whiteboard-sent\""), board_sent);
  i.line(line_command);
  EXPECT_EQ(i.next_line_with("\"kind\":\"v2-whiteboard-sent\""), board_sent);
  // Starts at the quote that closes the ObjectID, whose value differs on each run. The command
  // gives no colour or width, so both values come from the console; 572662527 is 0x222222FF.
  const std::string stroke_tail =
      "\",\"Version\":1,\"RGBA\":572662527,\"Width\":256,\"Points\":[{\"X\":1,\"Y\":2},{\"X\":"
      "65535,\"Y\":4}]}";
  std::string watched = j.next_line_with("\"kind\":\"v2-whiteboard-state\"");
  EXPECT_NE(watched.find("\"strokes\":[{\"ObjectID\":\""), std::string::npos) << watched;
  EXPECT_TRUE(watched.ends_with(stroke_tail + "],\"totalPoints\":2}")) << watched;
  watched = j.next_line_with("\"kind\":\"v2-whiteboard-state\"");
  // A state record holds the whole board and not just the change: after the second line both
  // strokes are there, with 2 + 2 = 4 points.
  EXPECT_EQ(count(watched, stroke_tail), 2u) << watched;
  EXPECT_TRUE(watched.ends_with("],\"totalPoints\":4}")) << watched;
  const size_t first = watched.find("\"ObjectID\":\"");
  const size_t second = watched.find("\"ObjectID\":\"", first + 1);
  ASSERT_NE(second, std::string::npos);
  // The key with its quotes and colon takes 12 of the 38 characters, so the first 26 characters of
  // the two identifiers are compared. Equal ones would mean that the second line had replaced or
  // extended the first.
  EXPECT_NE(watched.substr(first, 38), watched.substr(second, 38));  // two objects
  EXPECT_TRUE(watched.starts_with("{\"kind\":\"v2-whiteboard-state\",\"nextRevision\":"))
      << watched;
  EXPECT_NE(watched.find(",\"streamId\":\"" + board_stream + "\","), std::string::npos);
  i.line("/whiteboard-clear " + board_stream);
  EXPECT_EQ(i.next_line_with("\"kind\":\"v2-whiteboard-sent\""),
            "{\"action\":\"whiteboard-clear\",\"kind\":\"v2-whiteboard-sent\",\"subject\":\"" +
                board_stream + "\"}");
  watched = j.next_line_with("\"kind\":\"v2-whiteboard-state\"");
  EXPECT_TRUE(watched.ends_with(",\"strokes\":[],\"totalPoints\":0}")) << watched;
  // The watcher cannot draw.
  j.line(line_command);
  // The joiner approved the grant but did not receive it, so the same command that worked for the
  // initiator is refused here by the session's state.
  EXPECT_NE(j.next_line_with("\"kind\":\"v2-command-rejected\"").find("V2_SESSION_STATE_INVALID"),
            std::string::npos);

  // "/stop" is an orderly end; the joiner ends with the failure its session recorded when the
  // peer went (which one depends on what the session saw first).
  i.line("/stop");
  EXPECT_EQ(i.wait(), 0) << i.error_output();
  EXPECT_EQ(j.wait(), 1) << j.error_output();
  EXPECT_TRUE(j.error_output().starts_with("V2_")) << j.error_output();
}

// The shared document (the initiator writes, both sides see every version) and the annotation
// surface (both sides draw; each sees the other's strokes).
TEST(ShareConsoleV2, DocumentAndAnnotation) {
  V2Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.connect());
  auto& i = *pair.initiator;
  auto& j = *pair.joiner;

  std::string preview;
  const std::string doc =
      V2Pair::grant(i, j, "/document-request", "v2-document-requested", &preview);
  EXPECT_NE(preview.find("\"feature\":\"collab.document.v1\""), std::string::npos) << preview;
  // Direction 1 is the initiator, so the approver sees that the asking side will be the one to
  // write.
  EXPECT_NE(preview.find("\"writerDirection\":1}"), std::string::npos) << preview;
  i.line("/document-open " + doc);
  const std::string stream = field(i.next_line_with("\"kind\":\"v2-document-open\""), "streamId");
  ASSERT_EQ(stream.size(), 32u);
  // The percent sign stands for the action and is filled in by `sent_by`. The subject is in
  // capitals because the commands below type it that way.
  const std::string sent =
      "{\"action\":\"%\",\"kind\":\"v2-document-sent\",\"subject\":\"" + upper(stream) + "\"}";
  auto sent_by = [&](const std::string& action) {
    std::string s = sent;
    return s.replace(s.find('%'), 1, action);
  };
  // Builds the whole state record for comparison. `text` must be given already escaped, as it is
  // put in unchanged.
  auto state = [&](int version, int revision, const std::string& text) {
    return "{\"documentVersion\":" + std::to_string(version) +
           ",\"kind\":\"v2-document-state\",\"nextRevision\":" + std::to_string(revision) +
           ",\"streamId\":\"" + stream + "\",\"text\":\"" + text + "\"}";
  };
  // The first number is the version the edit is based on, the second the position. The rest of the
  // line is the text, whose double space must survive.
  i.line("/document-insert " + upper(stream) + " 0 0 a <b>  c");
  EXPECT_EQ(i.next_line_with("\"kind\":\"v2-document-sent\""), sent_by("document-insert"));
  EXPECT_EQ(j.next_line_with("\"kind\":\"v2-document-state\""),
            state(1, 2, "a \\u003cb\\u003e  c"));
  // The writer's own replica too, written whenever it was published (before or after the
  // command's record).
  EXPECT_TRUE(i.read_until_contains(state(1, 2, "a \\u003cb\\u003e  c") + "\n"));
  // Based on version 1, this removes 4 characters from position 1: "a <b>  c" loses " <b>" and
  // becomes "a  c". The version goes to 2 and the next revision to 3.
  i.line("/document-delete " + upper(stream) + " 1 1 4");
  EXPECT_EQ(i.next_line_with("\"kind\":\"v2-document-sent\""), sent_by("document-delete"));
  EXPECT_EQ(j.next_line_with("\"kind\":\"v2-document-state\""), state(2, 3, "a  c"));
  // A stale base version is refused by the writer's own replica; the reader cannot write.
  i.line("/document-insert " + stream + " 1 0 x");
  const std::string stale = i.next_line_with("\"kind\":\"v2-command-rejected\"");
  // A reason starting with SHARE_ would mean that the command itself was malformed. This one is
  // well formed and is refused because it names version 1 while the document is at version 2.
  EXPECT_EQ(stale.find("SHARE_"), std::string::npos) << stale;
  // The base version 2 is the current one, so the refusal comes from the joiner's role and not
  // from a stale version.
  j.line("/document-insert " + stream + " 2 0 x");
  EXPECT_EQ(j.next_line_with("\"kind\":\"v2-command-rejected\""),
            R"({"kind":"v2-command-rejected","reason":"V2_SESSION_STATE_INVALID"})");

  const std::string surface(32, 'a');
  const std::string drawing = V2Pair::grant(i, j, "/annotation-request " + surface + " 7",
                                            "v2-annotation-requested", &preview);
  EXPECT_NE(preview.find("\"surfaceGeneration\":7,\"surfaceId\":\"" + surface + "\""),
            std::string::npos)
      << preview;
  i.line("/annotation-open " + drawing);
  const std::string board = field(i.next_line_with("\"kind\":\"v2-annotation-open\""), "streamId");
  ASSERT_EQ(board.size(), 32u);
  const std::string stroke(32, 'b'), theirs(32, 'C');
  // The four values are the strokes still open, the strokes finished, the next sequence number and
  // the points, as counted on the side that receives the drawing.
  auto annotation_state = [&](int active, int completed, int next, int points) {
    return "{\"activeStrokes\":" + std::to_string(active) +
           ",\"completedStrokes\":" + std::to_string(completed) +
           ",\"kind\":\"v2-annotation-state\",\"nextSequence\":" + std::to_string(next) +
           ",\"streamId\":\"" + board + "\",\"totalPoints\":" + std::to_string(points) + "}";
  };
  const std::string drawn =
      "{\"action\":\"%\",\"kind\":\"v2-annotation-sent\",\"subject\":\"" + board + "\"}";
  auto drawn_by = [&](const std::string& action) {
    std::string s = drawn;
    return s.replace(s.find('%'), 1, action);
  };
  // Follows one stroke through its life. Begin opens it with its first point (active 1, points 1),
  // append adds a point (points 2), and end moves it from active to completed with its points
  // kept. Each step raises the next sequence by one, from 2 to 4.
  i.line("/annotation-begin " + board + " " + stroke + " 10 20 3 4278190335");
  EXPECT_EQ(i.next_line_with("\"kind\":\"v2-annotation-sent\""), drawn_by("annotation-begin"));
  EXPECT_EQ(j.next_line_with("\"kind\":\"v2-annotation-state\""), annotation_state(1, 0, 2, 1));
  i.line("/annotation-append " + board + " " + stroke + " 11 21");
  EXPECT_EQ(i.next_line_with("\"kind\":\"v2-annotation-sent\""), drawn_by("annotation-append"));
  EXPECT_EQ(j.next_line_with("\"kind\":\"v2-annotation-state\""), annotation_state(1, 0, 3, 2));
  i.line("/annotation-end " + board + " " + stroke);
  EXPECT_EQ(i.next_line_with("\"kind\":\"v2-annotation-sent\""), drawn_by("annotation-end"));
  EXPECT_EQ(j.next_line_with("\"kind\":\"v2-annotation-state\""), annotation_state(0, 1, 4, 2));
  // The joiner draws back on the same stream.
  j.line("/annotation-begin " + board + " " + theirs + " 1 1 1 0");
  EXPECT_EQ(j.next_line_with("\"kind\":\"v2-annotation-sent\""), drawn_by("annotation-begin"));
  // The initiator's record starts at next sequence 2 with one stroke, although it has sent three
  // operations itself: each side counts the other's drawing apart from its own.
  EXPECT_EQ(i.next_line_with("\"kind\":\"v2-annotation-state\""), annotation_state(1, 0, 2, 1));
  j.line("/annotation-clear " + board);
  EXPECT_EQ(j.next_line_with("\"kind\":\"v2-annotation-sent\""), drawn_by("annotation-clear"));
  // A clear takes away a stroke that was never ended: active and points fall to 0, while the
  // sequence still moves on to 3.
  EXPECT_EQ(i.next_line_with("\"kind\":\"v2-annotation-state\""), annotation_state(0, 0, 3, 0));

  i.line("/stop");
  EXPECT_EQ(i.wait(), 0) << i.error_output();
}

}  // namespace
}  // namespace cadrem::share

namespace cadrem::share {
namespace {

// The same pair in two network namespaces joined by a veth pair: host candidates on the link.
TEST(ShareConsoleV2, NetworkNamespacePair) {
  platform::testing::NetnsPair ns;
  // Not each machine allows network namespaces to be made; there the test is skipped with the
  // reason instead of failing.
  if (!ns.unavailable().empty()) GTEST_SKIP() << ns.unavailable();
  V2Pair pair;
  // Giving the names also turns on --any-interface in connect, without which the consoles would
  // gather on the loopback of their own namespace only.
  ASSERT_NO_FATAL_FAILURE(pair.connect(ns.name(0), ns.name(1)));
  const std::string grant = pair.grant("/request", "v2-requested");
  pair.initiator->line("/open " + grant);
  const std::string stream =
      field(pair.initiator->next_line_with("\"kind\":\"v2-stream-open\""), "streamId");
  pair.initiator->line("/send " + stream + " over the veth");
  EXPECT_EQ(pair.joiner->next_line_with("\"kind\":\"v2-message\""),
            "{\"kind\":\"v2-message\",\"streamId\":\"" + stream + "\",\"text\":\"over the veth\"}");
  pair.initiator->line("/stop");
  EXPECT_EQ(pair.initiator->wait(), 0) << pair.initiator->error_output();
}

}  // namespace
}  // namespace cadrem::share

namespace cadrem::share {
namespace {

// One console run on a task of its own, in this process, with its events kept.
struct InProcessRun {
  // The run's thread adds to `events` while the test polls them, so `mu` guards that list on both
  // sides. `result` has no lock and may be read only after `task` is joined.
  testing::PipeInput in;
  testing::StringOutput out;
  std::mutex mu;
  std::vector<Event> events;
  Status result = ok();
  std::thread task;

  void start(const Context& ctx, std::vector<std::string> args) {
    rtc::EngineConfig ec(real_steady_clock());
    ec.loopback_only = true;
    webrtcpeer::Options base;
    base.api = *rtc::make_engine(ec);
    base.ice_servers = std::vector<std::string>{};
    // The context, arguments and options are captured by value because start returns while the run
    // goes on. `this` is captured as a pointer, so the object must stay in place until the thread
    // has been joined.
    task = std::thread([this, ctx, args = std::move(args), base] {
      result = run_with_events(
          ctx, {real_steady_clock(), system_clock(), system_entropy()}, args, &in, &out, "",
          [this](const Event& e) {
            std::lock_guard lock(mu);
            events.push_back(e);
          },
          base);
    });
  }
  std::vector<Event> seen() {
    // Returns a copy made under the lock, so a caller can walk through it while the run adds more.
    std::lock_guard lock(mu);
    return events;
  }
  ~InProcessRun() {
    // Closing the input first lets a run that waits for a line come to its end; otherwise the join
    // could wait for ever when a test stops early.
    in.close();
    if (task.joinable()) task.join();
  }
};

TEST(ShareConsoleV2, ObserverEvents) {
  // One context each: a cancellation reaches the contexts under it one after another, so with
  // one for both the peer that ended first could be seen leaving by the other.
  auto [ctx_a, cancel_a] = Context::with_cancel(Context());
  auto [ctx_b, cancel_b] = Context::with_cancel(Context());
  InProcessRun a, b;
  a.start(ctx_a, {"--v2"});
  b.start(ctx_b, {"join", "--v2"});
  a.in.write("y\n");
  ASSERT_TRUE(a.out.wait_for("answer> "));
  // The link and the consent go in together; the console reads them line by line and takes the
  // second at its own prompt.
  b.in.write(link_of(a.out.text()) + "\ny\n");
  ASSERT_TRUE(b.out.wait_for("\ncadrem-answer-v1."));
  ASSERT_TRUE(b.out.wait_for("\n", std::chrono::seconds(5)));
  const std::string token = [&] {
    const std::string t = b.out.text();
    const size_t at = t.find("cadrem-answer-v1.");
    return t.substr(at, t.find('\n', at) - at);
  }();
  a.in.write(token + "\n");
  ASSERT_TRUE(a.out.wait_for("\"kind\":\"v2-ready\""));
  ASSERT_TRUE(b.out.wait_for("\"kind\":\"v2-ready\""));
  // At least one periodic step on both sides.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto has_authority = [](const std::vector<Event>& es) {
    for (const auto& e : es) {
      if (e.kind == "authority") return true;
    }
    return false;
  };
  while ((!has_authority(a.seen()) || !has_authority(b.seen())) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The joiner stops first and ends cleanly; the sharer either stops as well or sees it leave:
  // its control channel closes or its path ends, whichever it notices first.
  cancel_b();
  // The joiner must be finished before the sharer is canceled. This fixes who leaves first, so a
  // clean result is required of the joiner, while the sharer may also report that its peer went.
  b.task.join();
  cancel_a();
  a.task.join();
  EXPECT_TRUE(b.result) << b.result.error().text();
  // Both outcomes are right for the sharer: it may be canceled in time or notice the closed peer
  // first, but no other error is accepted.
  if (!a.result) {
    EXPECT_TRUE(a.result.error().is(peersession::kErrControlClosed) ||
                a.result.error().is(peersession::kErrState))
        << a.result.error().text();
  }

  // Joins repeats that follow each other into one, so event, event, authority becomes event,
  // authority. The number of records in a row depends on timing; the order of the kinds does not.
  auto kinds = [](const std::vector<Event>& es) {
    std::vector<std::string> k;
    for (const auto& e : es) {
      if (k.empty() || k.back() != e.kind) k.push_back(e.kind);
    }
    return k;
  };
  const auto ea = a.seen(), eb = b.seen();
  // These sizes come first because the checks below index the lists directly and take the first
  // four kinds.
  ASSERT_GE(ea.size(), 5u);
  ASSERT_GE(eb.size(), 5u);
  const auto ka = kinds(ea), kb = kinds(eb);
  ASSERT_GE(ka.size(), 4u);
  ASSERT_GE(kb.size(), 4u);
  // The two sides differ only in the second step: the sharer reports an invitation, the joiner an
  // answer whose value is the token it printed.
  EXPECT_EQ(std::vector<std::string>(ka.begin(), ka.begin() + 4),
            (std::vector<std::string>{"approval", "invitation", "active", "event"}));
  EXPECT_EQ(std::vector<std::string>(kb.begin(), kb.begin() + 4),
            (std::vector<std::string>{"approval", "answer", "active", "event"}));
  EXPECT_EQ(eb[1].value, token);
  EXPECT_TRUE(eb[0].value.starts_with("Temporary peer connection. Expires ")) << eb[0].value;
  EXPECT_TRUE(eb[0].value.ends_with(". Each feature requires separate approval."));
  // The event's data is the record as written, without its line feed.
  EXPECT_NE(a.out.text().find(ea[3].data + "\n"), std::string::npos);
  // The first record event is the ready record, whose first key is "approval".
  EXPECT_TRUE(ea[3].data.starts_with("{\"approval\":"));
  for (const auto& e : ea) {
    if (e.kind == "authority") {
      // No request was made in this session, so the lists are empty. The loop stops after the
      // first authority event, and later ones are not compared.
      EXPECT_EQ(e.data, R"({"pending":[],"received":[],"issued":[],"streams":[]})");
      break;
    }
  }
}

}  // namespace
}  // namespace cadrem::share
