// A temporary folder with OpenSSH client keys and a known-hosts file, for tests that drive the
// loopback server with the real ssh client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "terminal/sshterminal/keys.h"
#include "terminal/sshterminal/testing/test_user.h"

namespace cadrem::sshterminal::testing {

class SshFixture {
 public:
  // Makes the folder, two client keys ("id" and "other") and a host key.
  SshFixture();
  ~SshFixture();

  const std::string& dir() const { return dir_; }
  std::string key_path(const std::string& name) const { return dir_ + "/" + name; }
  // The public key of a client key made by ssh-keygen.
  PublicKey client_key(const std::string& name = "id") const;
  const std::shared_ptr<KeyPair>& host_key() const { return host_; }
  // Pins the host key for 127.0.0.1 and `port` in the known-hosts file.
  void pin_host(int port) const;
  // ssh -F /dev/null ... -p port user@127.0.0.1 with `extra` options before the host and
  // `command` after it.
  std::string ssh_command(int port, const std::string& extra, const std::string& command,
                          const std::string& user = "cadrem", const std::string& key = "id") const;
  // Writes a public key in the OpenSSH one-line form.
  std::string write_public_key(const PublicKey& key, const std::string& name) const;

 private:
  std::string dir_;
  std::shared_ptr<KeyPair> host_;
};

// Single-quoted for sh.
std::string shell_quote(const std::string& s);

}  // namespace cadrem::sshterminal::testing
