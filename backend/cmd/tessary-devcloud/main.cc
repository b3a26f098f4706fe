// tessary-devcloud: the local stand-in for the cloud service, for tests,
// benchmarks and running the system on one machine.
//
// It prints its origin as the first line on standard output and a pairing
// code on the next; each line "code" on standard input prints a new one
// (so does POST /dev/code). It runs until interrupted or terminated.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "backend/cmd/tessary-devcloud/cloud.h"
#include "backend/cmd/tessary-devcloud/server.h"

namespace {

constexpr std::string_view kUsage = "usage: tessary-devcloud [-listen 127.0.0.1:PORT]\n";

void PrintCode(tessary::devcloud::Cloud& cloud) {
  std::string line = "pairing code: " + cloud.issueCode() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--")) a.remove_prefix(1);
    if (a == "-h" || a == "-help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
      return 0;
    }
    if (a == "-listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a.starts_with("-listen=")) {
      listen = std::string(a.substr(8));
    } else {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
      return 2;
    }
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  long port = std::strtol(listen.c_str() + colon + 1, nullptr, 10);
  if (port < 0 || port > 65535) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }

  // Blocked in every thread, taken by sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = tessary::devcloud::Server::Start(host, static_cast<uint16_t>(port));
  if (!server) {
    std::fprintf(stderr, "tessary-devcloud: %s\n", server.error().what());
    return 1;
  }
  tessary::devcloud::Cloud cloud(**server);
  std::string origin = (*server)->origin() + "\n";
  std::fwrite(origin.data(), 1, origin.size(), stdout);
  PrintCode(cloud);

  std::thread([&cloud] {
    std::string line;
    while (std::getline(std::cin, line))
      if (line == "code") PrintCode(cloud);
  }).detach();

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*server)->stop();
  std::fflush(stdout);
  std::_Exit(0);  // the stdin reader may still be blocked
}
