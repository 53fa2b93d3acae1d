// The client against the loopback server in the same process: the real shell as an ordinary
// user, and a scripted back-end where the case needs exact bytes and sizes.
#include "terminal/sshterminal/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "core/testing.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/sshterminal/server.h"
#include "terminal/sshterminal/testing/fake_backend.h"
#include "terminal/sshterminal/testing/streams.h"
#include "terminal/sshterminal/testing/test_user.h"

namespace cadrem::sshterminal {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using testing::FakeBackend;
using testing::Recording;

using sshterminal::testing::StringWriter;

// Input the test feeds through a pipe, with a size and resize events of its own.
struct TestView final : ClosableReader, TerminalView {
  // Declared first because `in` and `feed` are made from it during construction.
  Pipe pipe;
  std::shared_ptr<Pipe::ReadEnd> in = pipe.reader();
  std::shared_ptr<Pipe::WriteEnd> feed = pipe.writer();
  Queue<Size> resizes{8};
  // Zero columns make this size invalid, so the client falls back to kDefaultSize.
  Size current{0, 24};
  // Counts the calls that switch interactive mode on and those that switch it off; atomic because
  // the client may run on another thread.
  std::atomic<int> interactive_calls{0};
  Result<size_t> read(std::span<uint8_t> buf) override { return in->read(buf); }
  Status close() override { return in->close(); }
  Status interactive(bool) override {
    interactive_calls++;
    return ok();
  }
  Queue<Size>& resize_events() override { return resizes; }
  Size size() override { return current; }
};

// Counts reads; never returns data.
struct WatchedInput final : ClosableReader {
  std::atomic<int> reads{0};
  Event closed;
  Result<size_t> read(std::span<uint8_t>) override {
    // Counted before blocking, so a read that never returns still shows.
    reads++;
    closed.wait();
    return fail(kErrClosed);
  }
  Status close() override {
    closed.set();
    return ok();
  }
};

// Has no close(), unlike the other inputs here, so the client could not end a read blocked on it.
struct PlainReader final : Reader {
  Result<size_t> read(std::span<uint8_t>) override { return fail(kErrEndOfInput); }
};

class ClientTest : public ::testing::Test {
 protected:
  // Makes new keys on each call and keeps them in the fixture, so it must run before client(),
  // which pins this host key and presents this identity. Returns nullptr when the server does not
  // start.
  std::shared_ptr<Server> serve(std::shared_ptr<Backend> backend) {
    auto host = generate_key();
    auto id = generate_key();
    EXPECT_TRUE(host && id);
    host_ = *host;
    identity_ = *id;
    ServerConfig c;
    c.host_key = host_;
    c.authorized_key = identity_->public_key();
    c.backend = std::move(backend);
    c.unlimited_bytes = true;
    c.unbounded = true;
    c.timings.clock = &real_steady_clock();
    auto s = Server::start(ctx_, std::move(c));
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }
  // Both output streams go to out_, so the tests do not tell them apart. The command stays empty,
  // which means an interactive shell unless the test sets one.
  ClientConfig client(const Server& s, Reader* input) {
    ClientConfig c;
    c.address = s.addr();
    c.identity = identity_;
    c.host_key = host_->public_key();
    c.input = input;
    c.output = &out_;
    c.error_output = &out_;
    c.clock = &real_steady_clock();
    return c;
  }

  // The order of these members matters: ctx_ refers into made_ and end_ takes its canceler, so
  // made_ must be built first and destroyed last.
  std::pair<Context, Canceler> made_ = Context::with_cancel(Context::background());
  Context& ctx_ = made_.first;
  CancelOnExit end_{made_.second};
  std::shared_ptr<KeyPair> host_, identity_;
  StringWriter out_;
};

TEST_F(ClientTest, RemoteExitStatus) {
  CADREM_AS_ORDINARY_USER();
  auto backend = new_backend_at("bash", "");
  ASSERT_TRUE(backend);
  auto s = serve(*backend);
  ASSERT_TRUE(s);
  // "42" is not in the typed text, so an echo of the input cannot satisfy the check below.
  BufferReader typed(to_bytes("echo $((40+2)); exit 7\n"));
  auto r = connect(ctx_, client(*s, &typed));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "TERMINAL_REMOTE_EXIT_7");
  EXPECT_NE(out_.text.find("42"), std::string::npos) << out_.text;
  // The same status through run_session is a plain value, where connect made it an error. It also
  // shows that the server takes a second session after the first.
  BufferReader again(to_bytes("exit 7\n"));
  auto status = run_session(ctx_, client(*s, &again));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 7u);

  BufferReader none(Bytes{});
  ClientConfig c = client(*s, &none);
  c.command = "printf 'a\\035b'; exit 0";  // with a command, Ctrl-] is an ordinary byte
  EXPECT_TRUE(connect(ctx_, c));
  // The literal is split because a hex escape takes in every hex digit that follows: "\x1db" would
  // not be the byte 0x1D and then a "b".
  EXPECT_NE(out_.text.find("a\x1d"
                           "b"),
            std::string::npos);
}

// More input than the terminal holds: what it cannot take at once waits its turn, in order.
TEST_F(ClientTest, InputBeyondWhatTheTerminalHoldsArrivesInOrder) {
  CADREM_AS_ORDINARY_USER();
  auto backend = new_backend_at("bash", "");
  ASSERT_TRUE(backend);
  auto s = serve(*backend);
  ASSERT_TRUE(s);
  // Each line is 12 bytes, so the input is 240,000 bytes, which the client reads in chunks of at
  // most 4096.
  constexpr int kLines = 20000;
  std::string lines;
  char line[32];
  for (int i = 0; i < kLines; ++i) {
    std::snprintf(line, sizeof line, "line %06d\n", i);
    lines += line;
  }
  BufferReader typed(to_bytes(lines));
  ClientConfig c = client(*s, &typed);
  // awk compares each line's number with NR - 1, so the first must be 000000, and a lost, doubled
  // or swapped line sets `bad`. head stops after the last line, so the command ends without
  // waiting for the end of input. Echo is turned off to keep the input out of the output.
  c.command =
      "stty -echo; head -n " + std::to_string(kLines) +
      " | awk '$2 != NR - 1 { bad = 1 } END { print (bad ? \"out of\" : \"in\"), \"order\", NR }'";
  auto r = connect(ctx_, c);
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_NE(out_.text.find("in order " + std::to_string(kLines)), std::string::npos)
      << out_.text.substr(out_.text.size() > 300 ? out_.text.size() - 300 : 0);
}

TEST_F(ClientTest, CutSendsWhatCameBefore) {
  auto rec = std::make_shared<Recording>();
  auto s = serve(std::make_shared<FakeBackend>(rec));
  ASSERT_TRUE(s);
  // All five bytes can arrive in one read; the client sends the part before the cut byte and drops
  // the rest.
  BufferReader typed(
      to_bytes("ab\x1d"
               "cd"));
  auto r = connect(ctx_, client(*s, &typed));
  // The client ends the session itself while the remote process still runs, so no exit status
  // arrives.
  EXPECT_EQ(code_of(r), kErrExitStatusMissing);
  EXPECT_TRUE(rec->wait_for([](Recording& x) { return x.input.size() >= 2; }));
  // Gives "cd" time to show up if it had been sent; without the pause the check could pass too
  // early.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(rec->m);
  EXPECT_EQ(rec->input, "ab");
}

TEST_F(ClientTest, ViewSizesAndResizes) {
  auto rec = std::make_shared<Recording>();
  auto s = serve(std::make_shared<FakeBackend>(rec));
  ASSERT_TRUE(s);
  TestView view;
  // connect() blocks until the session ends, so it needs a thread of its own while the test sends
  // resizes.
  auto run = std::async(std::launch::async, [&] { return connect(ctx_, client(*s, &view)); });
  ASSERT_TRUE(rec->wait_for([](Recording& x) { return !x.sizes.empty(); }));
  EXPECT_EQ(rec->sizes.front(), (Size{80, 24}));  // the view's 0 columns are not usable
  // 1200 columns is over the limit of 1000, so the client skips this one. The queue keeps order,
  // so once 100 by 40 has arrived the bad size has already been passed over.
  ASSERT_TRUE(view.resizes.try_push({1200, 40}));
  ASSERT_TRUE(view.resizes.try_push({100, 40}));
  ASSERT_TRUE(rec->wait_for([](Recording& x) { return x.sizes.size() >= 2; }));
  EXPECT_EQ(rec->sizes.back(), (Size{100, 40}));
  rec->end(0);
  EXPECT_TRUE(run.get());
  // One call switches interactive mode on before the shell is requested, the other switches it off
  // as the session ends.
  EXPECT_EQ(view.interactive_calls.load(), 2);
  EXPECT_EQ(rec->sizes.size(), 2u);
}

TEST_F(ClientTest, ExitWithErrorIs255) {
  auto rec = std::make_shared<Recording>();
  // The process ends with an error rather than an exit code of its own. The client sees only
  // status 255; the error itself comes out of the server's close().
  auto s = serve(std::make_shared<FakeBackend>(rec, /*end_at_once=*/true));
  ASSERT_TRUE(s);
  BufferReader none(Bytes{});
  auto r = connect(ctx_, client(*s, &none));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "TERMINAL_REMOTE_EXIT_255");
  auto closed = s->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), "FAKE_PROCESS_FAILED");
}

TEST_F(ClientTest, RefusedBeforeAnyInput) {
  auto rec = std::make_shared<Recording>();
  auto s = serve(std::make_shared<FakeBackend>(rec));
  ASSERT_TRUE(s);
  WatchedInput input;
  ClientConfig c = client(*s, &input);
  auto other = generate_key();
  ASSERT_TRUE(other);
  // The host key is compared before the client authenticates, and input is read only after the
  // shell has been requested, so no keystroke reaches a server with another key.
  c.host_key = (*other)->public_key();
  EXPECT_EQ(code_of(connect(ctx_, c)), kErrHostKeyMismatch);
  EXPECT_EQ(input.reads.load(), 0);

  // A new config restores the right host key, which leaves the identity as the only thing wrong.
  c = client(*s, &input);
  c.identity = *other;
  EXPECT_EQ(code_of(connect(ctx_, c)), kErrAuthFailed);
  EXPECT_EQ(input.reads.load(), 0);

  PlainReader plain;
  EXPECT_EQ(code_of(connect(ctx_, client(*s, &plain))), kErrArguments);
  c = client(*s, &input);
  // A missing output is refused by the first check in run_session, before it dials.
  c.output = nullptr;
  EXPECT_EQ(code_of(connect(ctx_, c)), kErrArguments);
}

// Any local user can reach the server's port: another user's idle connections, as many as there
// are connection slots, are closed at once and the session's own connection gets in.
TEST_F(ClientTest, OtherUsersIdleConnectionsDoNotKeepTheSessionOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  auto users = testing::test_users();
  ASSERT_FALSE(users.empty()) << "made by the CTest fixture terminal_users";
  auto rec = std::make_shared<Recording>();
  auto s = serve(std::make_shared<FakeBackend>(rec));
  ASSERT_TRUE(s);
  const std::string port = s->addr().substr(s->addr().rfind(':') + 1);
  std::string hold = "exec";
  // Descriptors 0 to 2 are the standard streams, so the held connections start at 3; bash opens
  // each one through its /dev/tcp path.
  for (int fd = 3; fd < 3 + kMaxConnections; ++fd) {
    hold += " " + std::to_string(fd) + "<>/dev/tcp/127.0.0.1/" + port;
  }
  // The process id is printed only after the connections are open. The second exec keeps that id
  // and the descriptors, so the printed number names the process that holds them, for at most 60
  // seconds.
  hold += "; echo $$; exec sleep 60";
  FILE* idle = ::popen(
      ("exec /usr/sbin/runuser -u " + users[0].name + " -- bash -c '" + hold + "'").c_str(), "r");
  ASSERT_NE(idle, nullptr);
  char line[32] = {};
  // Blocks until the other user's connections are in place, so the session really competes with
  // them.
  const bool held = std::fgets(line, sizeof line, idle) != nullptr;
  const pid_t holder = static_cast<pid_t>(std::atoi(line));

  // Ends the fake process with status 5 once the command has reached it, since it would not end by
  // itself.
  std::thread ender([&] {
    rec->wait_for([](Recording& r) { return r.ended || !r.command.empty(); });
    rec->end(5);
  });
  BufferReader none(Bytes{});
  ClientConfig c = client(*s, &none);
  c.command = "work";
  auto status = run_session(ctx_, c);
  // If the session failed before its command arrived, this releases the thread's wait so that the
  // join can finish.
  rec->end(5);
  ender.join();
  // Without a line from the holder the id is 0, and kill() with 0 would signal the test's own
  // process group.
  if (holder > 0) ::kill(holder, SIGTERM);
  ::pclose(idle);
  // Checked only after the thread is joined and the holder is gone: an early return would destroy
  // a joinable thread, which terminates the program, and leave the holder running.
  ASSERT_TRUE(held);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 5u);
  EXPECT_EQ(rec->command, "work");
}

}  // namespace
}  // namespace cadrem::sshterminal
