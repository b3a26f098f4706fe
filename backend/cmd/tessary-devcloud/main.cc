// tessary-devcloud: the local stand-in for the cloud service, for tests,
// benchmarks and running the system on one machine.
//
// It prints its origin as the first line on standard output and a pairing
// code on the next; each line "code" on standard input prints a new one
// (so does POST /dev/code). It runs until interrupted or terminated.
//
// As a client of a running devcloud it drives the node connected to it
// (call, close, drop), issues pairing codes (code) and replaces the
// desktop's update offer (update); `methods` lists the cloud's methods with
// an example request each. --help says it all.
// The devcloud is found through --cloud ORIGIN, else TESSARY_DEVCLOUD,
// else the devcloud.origin file that scripts/run writes into its state
// folder (TESSARY_RUN_DIR, or .run in this or a parent folder).
#include <pthread.h>
#include <signal.h>

#include <algorithm>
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
#include "backend/internal/protocol/cloudapi.h"
#include "backend/internal/protocol/cloudmethods.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/json/json.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tessary-devcloud [--listen 127.0.0.1:PORT] [--runtime-dir DIR [--runtime-version V]]\n"
    "                        [--content-key-file PEM] [--content-dir DIR]\n"
    "                        [--update-key-file MINISIGN-KEY [--update-package FILE --update-version V]]\n"
    "       tessary-devcloud [--cloud ORIGIN] call METHOD [JSON]\n"
    "       tessary-devcloud [--cloud ORIGIN] close REASON\n"
    "       tessary-devcloud [--cloud ORIGIN] drop\n"
    "       tessary-devcloud [--cloud ORIGIN] code\n"
    "       tessary-devcloud [--cloud ORIGIN] update JSON\n"
    "       tessary-devcloud methods\n"
    "       tessary-devcloud --help\n";

constexpr std::string_view kAbout =
    "tessary-devcloud is the local stand-in for the cloud service: it pairs nodes, keeps their\n"
    "link and serves the runtime and skill files. Started without a subcommand it serves (on a\n"
    "free loopback port unless --listen says otherwise) and prints its origin, then a pairing\n"
    "code; a line \"code\" on its standard input prints another. scripts/run starts one.\n"
    "\n"
    "The subcommands talk to a running devcloud, found through --cloud ORIGIN, else\n"
    "TESSARY_DEVCLOUD, else .run/devcloud.origin in this or a parent folder (TESSARY_RUN_DIR\n"
    "names another state folder):\n"
    "  call METHOD [JSON]  sends one cloud method to the connected node, prints the reply as JSON\n"
    "                      (errors go to stderr as \"code: message\", exit status 1)\n"
    "  close REASON        closes the node's link with a close reason\n"
    "  drop                drops the node's link without a close frame (the node reconnects)\n"
    "  code                issues a new pairing code\n"
    "  update JSON         replaces the desktop's update offer ({\"version\": ..., \"package\": FILE})\n"
    "  methods             every cloud method with an example request\n"
    "\n"
    "Requests and replies are the protobuf messages in their JSON form: field names as in the\n"
    ".proto files, bytes as standard base64, 64-bit numbers as strings (\"offset\": \"0\").\n";

// The file scripts/run writes the path of the folder it shared into.
constexpr std::string_view kSharedFolderFile = "shared.folder";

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

// The first line of `name` in scripts/run's state folder ("" when none).
std::string FromStateFolder(std::string_view name) {
  if (const char* dir = std::getenv("TESSARY_RUN_DIR"); dir != nullptr && *dir != '\0')
    return FirstLine(std::filesystem::path(dir) / name);
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  if (ec) return {};
  for (auto p = here;; p = p.parent_path()) {
    if (auto o = FirstLine(p / ".run" / name); !o.empty()) return o;
    if (p == p.parent_path()) return {};
  }
}

// The origin of the running devcloud to talk to ("" when none is known).
std::string FindOrigin(const std::string& flag) {
  if (!flag.empty()) return flag;
  if (const char* env = std::getenv("TESSARY_DEVCLOUD"); env != nullptr && *env != '\0') return env;
  return FromStateFolder(kOriginFile);
}

void PrintLine(FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

void PrintUsage(FILE* f) { std::fwrite(kUsage.data(), 1, kUsage.size(), f); }

void PrintHelp() {
  std::string text(kAbout);
  text += "\nclose reasons the node knows:\n";
  for (const auto& r : tessary::devcloud::kCloseReasons)
    text += tessary::StrCat("  ", r.name, std::string(16 - std::min<size_t>(r.name.size(), 15), ' '), r.effect, "\n");
  text += "\ncloud methods (tessary-devcloud methods shows a request for each):\n";
  std::string line = " ";
  for (const auto& m : tessary::cloudapi::CloudMethods()) {
    if (line.size() + m.name.size() > 90) {
      text += line + "\n";
      line = " ";
    }
    line += tessary::StrCat(" ", m.name);
  }
  text += line + "\n\n";
  text += kUsage;
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// The fields of a message, "name type" each ("[type]" when repeated).
std::string Fields(const google::protobuf::Descriptor& d) {
  std::string out;
  for (int i = 0; i < d.field_count(); ++i) {
    const auto& f = *d.field(i);
    std::string type = f.message_type() != nullptr ? std::string(f.message_type()->name()) : f.type_name();
    if (f.is_map()) {
      type = "map";
    } else if (f.is_repeated()) {
      type = "[" + type + "]";
    }
    out += tessary::StrCat(out.empty() ? "" : ", ", f.name(), " ", type);
  }
  return out.empty() ? "(none)" : out;
}

// Every method with what it does, its request's and reply's fields, and
// an example call on the folder scripts/run shared (FOLDER when none).
void PrintMethods(std::string_view program) {
  std::string folder = FromStateFolder(kSharedFolderFile);
  std::string text;
  if (folder.empty()) {
    text += tessary::StrCat("# ", tessary::cloudapi::kExampleFolder,
                            " stands for a shared folder (scripts/run shares one and names it here)\n");
    folder = tessary::cloudapi::kExampleFolder;
  }
  for (const auto& m : tessary::cloudapi::CloudMethods()) {
    text += tessary::StrCat(m.name, ": ", m.about, "\n");
    text += tessary::StrCat("  request ", m.request.GetDescriptor()->name(), ": ", Fields(*m.request.GetDescriptor()),
                            "\n");
    text += tessary::StrCat("  reply ", m.reply.GetDescriptor()->name(), ": ", Fields(*m.reply.GetDescriptor()), "\n");
    text += tessary::StrCat("  ", program, " call ", m.name, " '", tessary::cloudapi::ExampleFor(m, folder), "'\n");
  }
  text += "\nbytes travel as standard base64 and 64-bit numbers as strings; fs.grep without a budget scans nothing.\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// "device ID" of the devcloud's answer to close and drop.
std::string DeviceOf(const std::string& answer) {
  if (auto v = tessary::json::ParseFirst(answer); v && v->is_object()) {
    if (auto d = tessary::json::Fields(*v).String("device_id"); d && d->has_value()) return "device " + **d;
  }
  return "the node";
}

// What the devcloud answered `close` with, as a sentence.
std::string Closed(std::string_view reason, const std::string& answer) {
  std::string device = DeviceOf(answer);
  for (const auto& r : tessary::devcloud::kCloseReasons) {
    if (r.name != reason) continue;
    std::string what = reason == tessary::cloudapi::kReasonDeviceRemoved
                           ? tessary::StrCat("removed ", device, " and closed its link")
                           : tessary::StrCat("closed the link of ", device);
    return tessary::StrCat(what, " with reason \"", reason, "\" (", r.effect, ")");
  }
  return tessary::StrCat("closed the link of ", device, " with reason \"", reason, "\"");
}

// The client subcommands: 0 on success, 1 when the call failed, 2 on usage.
int RunClient(std::string_view program, const std::string& cloud_flag, const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  bool ok_usage = (cmd == "call" && (args.size() == 2 || args.size() == 3)) ||
                  (cmd == "close" && args.size() == 2) ||
                  ((cmd == "drop" || cmd == "code" || cmd == "methods") && args.size() == 1) ||
                  (cmd == "update" && args.size() == 2);
  if (!ok_usage) {
    PrintLine(stderr, tessary::StrCat("tessary-devcloud: wrong arguments for ", cmd));
    PrintUsage(stderr);
    return 2;
  }
  if (cmd == "methods") {
    PrintMethods(program);
    return 0;
  }
  if (cmd == "close" && !tessary::devcloud::IsCloseReason(args[1])) {
    PrintLine(stderr, tessary::StrCat("tessary-devcloud: unknown close reason \"", args[1], "\"; the node knows ",
                                      tessary::devcloud::CloseReasonNames(), " (drop ends the link without one)"));
    return 2;
  }
  if (cmd == "call" && tessary::cloudapi::FindCloudMethod(args[1]) == nullptr) {
    PrintLine(stderr, tessary::StrCat("tessary-devcloud: unknown method ", args[1], "; the methods are ",
                                      tessary::cloudapi::CloudMethodNames()));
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
  } else if (cmd == "code") {
    out = tessary::devcloud::PostDev(origin, tessary::devcloud::kIssueCodePath, "{}");
  } else if (cmd == "update") {
    out = tessary::devcloud::PostDev(origin, tessary::devcloud::kDevUpdatePath, args[1]);
  } else {
    out = tessary::devcloud::PostDev(origin, tessary::devcloud::kDevDropPath, "{}");
  }
  if (!out) {
    PrintLine(stderr, out.error().Text());
    return 1;
  }
  if (cmd == "call" || cmd == "update") {
    PrintLine(stdout, *out);
  } else if (cmd == "close") {
    PrintLine(stdout, Closed(args[1], *out));
  } else if (cmd == "code") {
    auto v = tessary::json::ParseFirst(*out);
    auto code = v && v->is_object() ? tessary::json::Fields(*v).String("code") : tessary::Result<std::optional<std::string>>{};
    if (!v || !v->is_object() || !code || !code->has_value()) {
      PrintLine(stderr, "tessary-devcloud: the devcloud's answer has no code: " + *out);
      return 1;
    }
    PrintLine(stdout, tessary::StrCat("pairing code: ", **code));
  } else {
    PrintLine(stdout, tessary::StrCat("dropped the link of ", DeviceOf(*out), " without a close frame (the node reconnects)"));
  }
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
    if (!client_args.empty() || a == "call" || a == "close" || a == "drop" || a == "code" || a == "methods" ||
        a == "update") {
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
      PrintHelp();
      return 0;
    }
    if (a == "-listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a.starts_with("-listen=")) {
      listen = std::string(a.substr(8));
    } else {
      PrintLine(stderr, tessary::StrCat("tessary-devcloud: unknown argument \"", argv[i],
                                        "\" (or an option without its value); the subcommands are call, close, drop, "
                                        "code, update, methods; --help says more"));
      PrintUsage(stderr);
      return 2;
    }
  }
  if (!client_args.empty()) return RunClient(argv[0], cloud_flag, client_args);
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    PrintLine(stderr, "tessary-devcloud: --listen takes HOST:PORT, for example 127.0.0.1:8080");
    return 2;
  }
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  long port = std::strtol(listen.c_str() + colon + 1, nullptr, 10);
  if (port < 0 || port > 65535) {
    PrintLine(stderr, "tessary-devcloud: --listen's port must be 0 (any free port) to 65535");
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
