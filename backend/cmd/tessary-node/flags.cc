// Hand-written flag parsing: the node takes four string flags and no other
// syntax, so a general option library would only widen what it accepts.
#include "backend/cmd/tessary-node/flags.h"

#include "backend/pkg/errors/strcat.h"

namespace tessary::node {

namespace {

struct FlagSpec {
  std::string_view name;
  std::string Flags::*field;
  std::string_view help;
};

// Sorted by name: the usage text lists them in this order.
constexpr FlagSpec kFlags[] = {
    {"cache", &Flags::cache,
     "cache directory for skill packages and the bundled runtime (the desktop app's cache directory)"},
    {"data", &Flags::data, "state directory (the desktop app's data directory)"},
    {"server", &Flags::server, "backend origin, e.g. https://tessary.example"},
    {"tasks", &Flags::tasks,
     "root of the folders for tasks started without a folder (default: .tessary/tasks in the home directory)"},
};

const FlagSpec* find(std::string_view name) {
  for (const auto& f : kFlags)
    if (f.name == name) return &f;
  return nullptr;
}

ParsedFlags Bad(std::string error) {
  ParsedFlags p;
  p.outcome = FlagOutcome::kBad;
  p.error = std::move(error);
  return p;
}

}  // namespace

ParsedFlags ParseFlags(std::span<const std::string_view> args) {
  ParsedFlags out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags ("-" is one)
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the flags and is consumed
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Bad(StrCat("bad flag syntax: ", a));
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const FlagSpec* spec = find(name);
    if (spec == nullptr) {
      if (name == "h" || name == "help") {
        out.outcome = FlagOutcome::kHelp;
        return out;
      }
      return Bad(StrCat("flag provided but not defined: -", name));
    }
    if (!has_value) {
      // A string flag takes the next argument, whatever it looks like.
      if (i + 1 >= args.size()) return Bad(StrCat("flag needs an argument: -", name));
      value = args[++i];
    }
    out.flags.*(spec->field) = std::string(value);
  }
  return out;
}

std::string Usage(std::string_view program) {
  std::string out = StrCat("Usage of ", program, ":\n");
  for (const auto& f : kFlags) out += StrCat("  -", f.name, " string\n    \t", f.help, "\n");
  return out;
}

}  // namespace tessary::node
