// tessary-devcloud: the local stand-in for the cloud service, for tests,
// benchmarks and running the system on one machine.
//
// It prints its origin as the first line on standard output and a pairing
// code on the next; each line "code" on standard input prints a new one
// (so does POST /dev/code). It runs until interrupted or terminated.
//
// As a client of a running devcloud it drives the node connected to it:
//   tessary-devcloud call METHOD ['{"json": "params"}']   prints the reply
//   tessary-devcloud close REASON                         closes the link
//   tessary-devcloud drop                                 drops the link
//   tessary-devcloud update '{"version": ..., ...}'       replaces the desktop's update offer
// The devcloud is found through --cloud ORIGIN, else TESSARY_DEVCLOUD,
// else the devcloud.origin file that scripts/run writes into its state
// folder (TESSARY_RUN_DIR, or .run in this or a parent folder).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/cmd/tessary-devcloud/cloud.h"
#include "backend/cmd/tessary-devcloud/content.h"
#include "backend/cmd/tessary-devcloud/desktop_updates.h"
#include "backend/cmd/tessary-devcloud/link.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/cmd/tessary-devcloud/site.h"
#include "backend/pkg/json/json.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tessary-devcloud [-listen 127.0.0.1:PORT] [-runtime-dir DIR [-runtime-version V]]\n"
    "                        [-content-key-file PEM] [-content-dir DIR]\n"
    "                        [-update-key-file MINISIGN-KEY [-update-package FILE -update-version V]]\n"
    "       tessary-devcloud [--cloud ORIGIN] call METHOD [JSON]\n"
    "       tessary-devcloud [--cloud ORIGIN] close REASON\n"
    "       tessary-devcloud [--cloud ORIGIN] drop\n"
    "       tessary-devcloud [--cloud ORIGIN] update JSON\n";

// The file scripts/run writes the devcloud's origin into.
constexpr std::string_view kOriginFile = "devcloud.origin";

void PrintCode(tessary::devcloud::Cloud& cloud) {
  std::string line = "pairing code: " + cloud.IssueCode() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string FirstLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// The origin of the running devcloud to talk to ("" when none is known).
std::string FindOrigin(const std::string& flag) {
  if (!flag.empty()) return flag;
  if (const char* env = std::getenv("TESSARY_DEVCLOUD"); env != nullptr && *env != '\0') return env;
  if (const char* dir = std::getenv("TESSARY_RUN_DIR"); dir != nullptr && *dir != '\0')
    return FirstLine(std::filesystem::path(dir) / kOriginFile);
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  if (ec) return {};
  for (auto p = here;; p = p.parent_path()) {
    if (auto o = FirstLine(p / ".run" / kOriginFile); !o.empty()) return o;
    if (p == p.parent_path()) return {};
  }
}

void PrintLine(FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// The client subcommands: 0 on success, 1 when the call failed, 2 on usage.
int RunClient(const std::string& cloud_flag, const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  bool ok_usage = (cmd == "call" && (args.size() == 2 || args.size() == 3)) ||
                  (cmd == "close" && args.size() == 2) || (cmd == "drop" && args.size() == 1) ||
                  (cmd == "update" && args.size() == 2);
  if (!ok_usage) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  std::string origin = FindOrigin(cloud_flag);
  if (origin.empty()) {
    PrintLine(stderr, "tessary-devcloud: no devcloud to talk to: give --cloud ORIGIN, set TESSARY_DEVCLOUD, "
                      "or start one with scripts/run");
    return 1;
  }
  while (origin.ends_with('/')) origin.pop_back();
  tessary::Result<std::string> out = tessary::Fail("");
  if (cmd == "call") {
    out = tessary::devcloud::PostCall(origin, args[1], args.size() == 3 ? args[2] : "");
  } else if (cmd == "close") {
    nlohmann::json body = {{"reason", args[1]}};
    out = tessary::devcloud::PostDev(origin, tessary::devcloud::kDevClosePath, tessary::json::Dump(body));
  } else if (cmd == "update") {
    out = tessary::devcloud::PostDev(origin, tessary::devcloud::kDevUpdatePath, args[1]);
  } else {
    out = tessary::devcloud::PostDev(origin, tessary::devcloud::kDevDropPath, "{}");
  }
  if (!out) {
    PrintLine(stderr, out.error().Text());
    return 1;
  }
  if (cmd == "call" || cmd == "update") PrintLine(stdout, *out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string cloud_flag;
  tessary::devcloud::ContentOptions content_options;
  tessary::devcloud::DesktopUpdateOptions update_options;
  // The content host's and the desktop updates' flags, each with its value.
  const std::pair<std::string_view, std::string*> content_flags[] = {
      {"-runtime-dir", &content_options.runtime_dir},
      {"-runtime-version", &content_options.runtime_version},
      {"-content-key-file", &content_options.key_file},
      {"-content-dir", &content_options.files_dir},
      {"-update-key-file", &update_options.key_file},
      {"-update-package", &update_options.package_file},
      {"-update-version", &update_options.version},
  };
  std::vector<std::string> client_args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!client_args.empty() || a == "call" || a == "close" || a == "drop" || a == "update") {
      client_args.emplace_back(a);
      continue;
    }
    if (a.starts_with("--")) a.remove_prefix(1);
    if (a == "-cloud" && i + 1 < argc) {
      cloud_flag = argv[++i];
      continue;
    }
    if (a.starts_with("-cloud=")) {
      cloud_flag = std::string(a.substr(7));
      continue;
    }
    bool taken = false;
    for (const auto& [name, value] : content_flags) {
      if (a == name && i + 1 < argc) {
        *value = argv[++i];
        taken = true;
      } else if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
        *value = std::string(a.substr(name.size() + 1));
        taken = true;
      }
    }
    if (taken) continue;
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
  if (!client_args.empty()) return RunClient(cloud_flag, client_args);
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
  tessary::devcloud::LinkOptions link_options;
  link_options.log = [](std::string_view line) { PrintLine(stderr, line); };
  tessary::devcloud::Link link(**server, cloud, link_options);
  auto content = tessary::devcloud::ServeContent(**server, content_options);
  if (!content) {
    std::fprintf(stderr, "tessary-devcloud: content: %s\n", content.error().what());
    return 1;
  }
  PrintLine(stderr, "runtime manifests are signed with public key " + (*content)->key().PublicBase64());
  auto updates = tessary::devcloud::ServeDesktopUpdates(**server, **content, update_options);
  if (!updates) {
    std::fprintf(stderr, "tessary-devcloud: desktop updates: %s\n", updates.error().what());
    return 1;
  }
  if (*updates) PrintLine(stderr, "desktop updates at " + (*updates)->ManifestUrl());
  auto site = tessary::devcloud::TestSite::Serve(**server, host);
  if (!site) {
    std::fprintf(stderr, "tessary-devcloud: %s\n", site.error().what());
    return 1;
  }
  PrintLine(stderr, "desktop test site at " + (*server)->Origin() + std::string(tessary::devcloud::kSitePagePath) +
                        ", its foreign origin " + (*site)->foreign_origin());
  std::string origin = (*server)->Origin() + "\n";
  std::fwrite(origin.data(), 1, origin.size(), stdout);
  PrintCode(cloud);

  std::thread([&cloud] {
    std::string line;
    while (std::getline(std::cin, line))
      if (line == "code") PrintCode(cloud);
  }).detach();

  int sig = 0;
  sigwait(&stop_signals, &sig);
  link.Stop();
  (*server)->Stop();
  std::fflush(stdout);
  std::_Exit(0);  // the stdin reader may still be blocked
}
