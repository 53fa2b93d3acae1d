// A coturn process of the test's own on 127.0.0.1, with one long-term user, for tests that need
// a real relay. Never linked into a program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

namespace cadrem::rtc::testing {

class TurnServer {
 public:
  struct Options {
    std::string user;
    std::string password;
    std::string realm;
    bool tls = false;  // also a TLS listener, with a self-signed certificate
  };

  explicit TurnServer(Options options) : options_(std::move(options)) {}
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  // coturn is installed.
  static bool available();
  // Starts coturn and returns once it answers a STUN binding request; a port taken by someone
  // else meanwhile means fresh ports.
  bool start();
  uint16_t port() const { return port_; }
  uint16_t tls_port() const { return tls_port_; }
  // What coturn logged so far.
  std::string log() const;

 private:
  bool start_once();
  void stop();

  const Options options_;
  pid_t pid_ = -1;
  uint16_t port_ = 0, tls_port_ = 0;
  std::string dir_, log_;
};

}  // namespace cadrem::rtc::testing
