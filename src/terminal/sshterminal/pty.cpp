/*
 * Opens a pseudo terminal master and its slave, sized before a process can use them; on an early
 * return UniqueFd closes whatever was opened.
 */
#include "terminal/sshterminal/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "terminal/sshterminal/errors.h"

namespace cadrem::sshterminal {

Result<PtyPair> open_pty(Size size) {
  PtyPair p;
  // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal.
  p.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master.valid()) {
    if (errno == ENOENT || errno == ENODEV || errno == ENXIO) return fail(kErrUnsupported);
    return fail(system_error("posix_openpt"));
  }
  if (::grantpt(p.master.get()) < 0 || ::unlockpt(p.master.get()) < 0) {
    return fail(system_error("unlockpt"));
  }
  char name[128];
  // ptsname_r returns its error number, so that is passed on instead of errno.
  if (int rc = ::ptsname_r(p.master.get(), name, sizeof name); rc != 0) {
    return fail(system_error("ptsname", rc));
  }
  p.slave = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.slave.valid()) return fail(system_error("open pty"));
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(size.columns);
  ws.ws_row = static_cast<unsigned short>(size.rows);
  if (::ioctl(p.master.get(), TIOCSWINSZ, &ws) < 0) return fail(system_error("TIOCSWINSZ"));
  // The flag belongs to the master's open file alone, so a shell's reads on the slave still block.
  int flags = ::fcntl(p.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p.master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(system_error("fcntl"));
  }
  return p;
}

}  // namespace cadrem::sshterminal
