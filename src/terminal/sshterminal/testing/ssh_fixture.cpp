/*
 * Builds what a test needs to log in with the real ssh client: a temporary folder, two client key
 * pairs and an in-memory host key. A test starts its server with the host key, calls pin_host with
 * the port, and then runs the line from ssh_command.
 */
#include "terminal/sshterminal/testing/ssh_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "core/encoding.h"

namespace cadrem::sshterminal::testing {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

SshFixture::SshFixture() {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/cadrem-ssh-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  EXPECT_NE(made, nullptr);
  dir_ = made ? made : "/tmp";
  for (const char* name : {"id", "other"}) {
    auto r = run_shell("ssh-keygen -q -t ed25519 -N '' -C test -f " + shell_quote(key_path(name)));
    EXPECT_EQ(r.status, 0) << r.output;
  }
  auto key = generate_key();
  EXPECT_TRUE(key);
  if (key) host_ = *key;
}

SshFixture::~SshFixture() { (void)run_shell("rm -rf " + shell_quote(dir_)); }

PublicKey SshFixture::client_key(const std::string& name) const {
  std::ifstream in(key_path(name) + ".pub");
  // A .pub line is type, base64 body and comment; the comment is left unread.
  std::string type, body;
  in >> type >> body;
  auto blob = base64_decode(body);
  EXPECT_TRUE(blob) << body;
  return PublicKey{blob ? *blob : Bytes{}};
}

void SshFixture::pin_host(int port) const {
  // OpenSSH looks up a non-default port as [host]:port. Opening the stream truncates the file, so
  // a second call replaces the earlier pin.
  std::ofstream(dir_ + "/known_hosts") << "[127.0.0.1]:" << port << " ssh-ed25519 "
                                       << base64_encode(host_->public_key().blob) << "\n";
}

std::string SshFixture::write_public_key(const PublicKey& key, const std::string& name) const {
  std::string path = dir_ + "/" + name;
  std::ofstream(path) << "ssh-ed25519 " << base64_encode(key.blob) << " test\n";
  return path;
}

std::string SshFixture::ssh_command(int port, const std::string& extra, const std::string& command,
                                    const std::string& user, const std::string& key) const {
  std::ostringstream s;
  // The user's own configuration and agent keys stay out of the test, and BatchMode fails instead
  // of prompting. Strict checking refuses an unpinned host, so pin_host must come first.
  s << "ssh -F /dev/null -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes"
    << " -o GlobalKnownHostsFile=/dev/null -o UserKnownHostsFile="
    << shell_quote(dir_ + "/known_hosts") << " -o ConnectTimeout=20 -i "
    << shell_quote(key_path(key)) << " -p " << port << " " << extra << " " << user << "@127.0.0.1";
  // Quoted once for the local shell, so ssh receives the whole command as one argument.
  if (!command.empty()) s << " " << shell_quote(command);
  return s.str();
}

}  // namespace cadrem::sshterminal::testing
