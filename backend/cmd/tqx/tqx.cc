// tqx's dispatch, its surroundings and the environment-list helpers.
#include "backend/cmd/tqx/tqx.h"

#include <unordered_map>

extern char** environ;

namespace tessary::tqx {

namespace {

constexpr std::string_view kPythonCommand = "python";

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Surroundings Surroundings::OfProcess() {
  Surroundings s;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) s.env.emplace_back(*e);
  return s;
}

int Main(const std::vector<std::string>& args, const Surroundings& s) {
  // Byte for byte: "Python" or "python3" go to the cloud like any argument.
  if (!args.empty() && args[0] == kPythonCommand) {
    return Python(std::vector<std::string>(args.begin() + 1, args.end()), s);
  }
  return Cloud(args, s);
}

std::optional<std::string_view> LookupVariable(const std::vector<std::string>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view entry = *it;
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name)) {
      return entry.substr(name.size() + 1);
    }
    if (entry == name) return std::string_view();
  }
  return std::nullopt;
}

std::vector<std::string> LastEntryWins(const std::vector<std::string>& env) {
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(env.size());
  for (size_t i = 0; i < env.size(); ++i) last[NameOf(env[i])] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i)
    if (last[NameOf(env[i])] == i) out.push_back(env[i]);
  return out;
}

}  // namespace tessary::tqx
