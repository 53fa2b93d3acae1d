/*
 * Carries frames between the program and its account helper as JSON bodies behind a four-byte
 * length, most significant byte first. send() encodes a frame and recv() decodes one, and both
 * move their bytes through io(), which waits in a way that a deadline or shut_down() can end.
 * Sends are serialised by a lock, whereas recv() takes none and so needs a single reader at a
 * time. A failure partway through a frame leaves the stream out of step, so the connection cannot
 * be used further.
 */
#include "terminal/sshterminal/account_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json.h"
#include "terminal/sshterminal/errors.h"

namespace cadrem::sshterminal {

SecretBytes encode_account_frame(const AccountFrame& f) {
  json::Writer w;
  w.begin_object().member("kind", f.kind);
  if (!f.shell.empty()) w.member("shell", f.shell);
  if (!f.directory.empty()) w.member("directory", f.directory);
  if (!f.command.empty()) w.member("command", f.command);
  w.key("size").begin_object().member("Columns", f.size.columns).member("Rows", f.size.rows);
  w.end_object();
  w.key("details").begin_object().member("account", f.details.account);
  w.member("shell", f.details.shell).member("directory", f.details.directory).end_object();
  // The data is arbitrary bytes, which JSON text cannot hold, so it grows by a third as base64 and
  // counts at that size against the frame limit.
  if (!f.data.empty()) w.key("data").base64(f.data.view());
  if (f.code != 0) w.member("code", f.code);
  if (!f.error.empty()) w.member("error", f.error);
  w.end_object();
  return w.take_secret();
}

// Keys that are missing keep the defaults of AccountFrame, and unknown ones are skipped, so either
// side may add members. The kind is not checked here; that is left to the caller.
Result<AccountFrame> decode_account_frame(ByteView data) {
  AccountFrame f;
  auto text = [](std::string& out) {
    return [&out](json::Reader& r) { return json::read(r, out); };
  };
  CADREM_TRY(json::decode_strict(data, [&](json::Reader& r) {
    return json::read_object(
        r,
        {
            {"kind", text(f.kind)},
            {"shell", text(f.shell)},
            {"directory", text(f.directory)},
            {"command", text(f.command)},
            {"size",
             [&](json::Reader& x) {
               // A null leaves the default size, just as a missing key does.
               if (x.try_null()) return ok();
               return json::read_object(
                   x,
                   {{"Columns", [&](json::Reader& y) { return json::read(y, f.size.columns); }},
                    {"Rows", [&](json::Reader& y) { return json::read(y, f.size.rows); }}},
                   true);
             }},
            {"details",
             [&](json::Reader& x) {
               if (x.try_null()) return ok();
               return json::read_object(x,
                                        {{"account", text(f.details.account)},
                                         {"shell", text(f.details.shell)},
                                         {"directory", text(f.details.directory)}},
                                        true);
             }},
            {"data", [&](json::Reader& x) { return json::read_base64_secret(x, f.data); }},
            {"code", [&](json::Reader& x) { return json::read(x, f.code); }},
            {"error", text(f.error)},
        },
        true);
  }));
  return f;
}

// io() reads the deadline afresh on each round, so a change reaches a wait that already has one
// within a second. A wait begun without a deadline has no such round, so set it before the call.
void AccountWire::set_deadline(std::optional<SteadyTime> d) {
  std::lock_guard lock(deadline_mu_);
  deadline_ = d;
}

void AccountWire::shut_down() {
  // The flag goes first, so that a waiting io() ends with kErrClosed. The descriptor is shut down
  // but not closed, because another thread may still be using its number.
  closed_.set();
  ::shutdown(fd_.get(), SHUT_RDWR);
}

Status AccountWire::io(bool writing, uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    std::optional<SteadyTime> deadline;
    {
      std::lock_guard lock(deadline_mu_);
      deadline = deadline_;
    }
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock_.now());
      // Whole milliseconds are counted, so less than one left is already too late.
      if (left.count() <= 0) return fail(kErrClosed, "deadline");
      // Waits at most a second at a time: with 2,500 ms left the rounds are about 1,000, 1,000 and
      // 500 ms.
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1000));
    }
    CADREM_ASSIGN(bool ready, [&]() -> Result<bool> {
      auto r = wait_fd(fd_.get(), writing ? POLLOUT : POLLIN, closed_, timeout);
      // A timeout here ends one slice and not the whole call, so it becomes "not ready" instead of
      // an error.
      if (!r && r.error().is(kWaitTimeout)) return false;
      if (r && !*r) return fail(kErrClosed);
      return r;
    }());
    if (!ready) continue;  // look at the deadline again
    // MSG_DONTWAIT keeps the call from blocking if the readiness was false, which would bypass the
    // deadline and the flag. MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
    ssize_t got = writing ? ::send(fd_.get(), data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                          : ::recv(fd_.get(), data + done, n - done, MSG_DONTWAIT);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got == 0) return fail(kErrEndOfInput);
    return fail(system_error(writing ? "send" : "recv"));
  }
  return ok();
}

Status AccountWire::send(const AccountFrame& f) {
  SecretBytes body = encode_account_frame(f);
  // Checked before a byte is written, so a refused frame leaves the stream usable.
  if (body.size() > kMaxAccountFrame) return fail(kErrArguments);
  SecretBytes frame(4);
  const auto n = static_cast<uint32_t>(body.size());
  // A body of 100,000 bytes gives 00 01 86 a0.
  frame[0] = static_cast<uint8_t>(n >> 24);
  frame[1] = static_cast<uint8_t>(n >> 16);
  frame[2] = static_cast<uint8_t>(n >> 8);
  frame[3] = static_cast<uint8_t>(n);
  frame.append(body.view());
  // Held until the whole frame is out, since io() may need several writes and frames from two
  // threads must not mix.
  std::lock_guard lock(send_mu_);
  return io(true, frame.data(), frame.size());
}

Result<AccountFrame> AccountWire::recv() {
  uint8_t head[4];
  CADREM_TRY(io(false, head, sizeof head));
  const uint32_t n =
      (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  // The length comes from the peer, so it is bounded before the buffer is allocated.
  if (n == 0 || n > kMaxAccountFrame) return fail(kErrArguments);
  SecretBytes body(n);
  CADREM_TRY(io(false, body.data(), body.size()));
  return decode_account_frame(body.view());
}

}  // namespace cadrem::sshterminal
