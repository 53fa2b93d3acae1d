// cadrem-service: admission issuer, published keys and rendezvous rooms in one process.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "options.h"
#include "service.h"

int main(int argc, char** argv) {
  using namespace cadrem::service;
  auto cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!cl) {
    std::cerr << "cadrem-service: " << cl.error().text() << "\n" << usage();
    return 2;
  }
  if (cl->help) {
    std::cout << usage();
    return 0;
  }

  // Every thread inherits the mask, so the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto service = Service::start(std::move(cl->options));
  if (!service) {
    std::cerr << "cadrem-service: " << service.error().text() << "\n";
    return 1;
  }
  std::cout << (*service)->port() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*service)->stop();
  return 0;
}
