// Command dispatch: a declarative table of the commands a page may call.
//
// Each entry names a command, whether it runs at once (on the thread that
// delivers the call, the UI thread, answered before Handle returns) or as a
// task (on the App's task pool; Handle returns at once and the task answers
// when it ends; nothing waits for it and nothing cancels it), the page
// arguments it reads, in order, and its body. The dispatch reads the
// arguments before the body runs; the first failure rejects the call with a
// text:
//   missing   invalid args `{key}` for command `{name}`: command {name} missing required key {key}
//   mistyped  invalid args `{key}` for command `{name}`: {the record reader's message}
//   bytes     invalid args `{key}` for command `{name}`: command {name} expected a value for key {key} but the IPC call used a bytes payload
// (optional arguments: a missing member and null mean "not given"; a bytes
// payload fails every read). Members a command does not read are ignored.
// The body's Outcome answers the call; an exception escaping a body rejects
// it with the exception's text. Names are matched exactly, byte for byte.
//
// The table keeps no state between calls and takes no lock; it is immutable
// once made and safe to use from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop/framework/core/invoke.h"
#include "desktop/framework/core/record.h"

namespace tessary::desktop::framework {

class App;
class Window;

enum class Runs { kAtOnce, kTask };

enum class ArgKind { kString, kOptionalString, kBool, kOptionalBool, kI64, kU32, kF64, kRecord };

struct ArgSpec {
  std::string key = {};
  ArgKind kind = ArgKind::kString;
  // kRecord: reads the member (required) into a value of the body's type.
  std::function<record::Read<std::any>(const Json&)> decode;

  static ArgSpec String(std::string key) { return {std::move(key), ArgKind::kString, nullptr}; }
  static ArgSpec OptionalString(std::string key) { return {std::move(key), ArgKind::kOptionalString, nullptr}; }
  static ArgSpec Bool(std::string key) { return {std::move(key), ArgKind::kBool, nullptr}; }
  static ArgSpec OptionalBool(std::string key) { return {std::move(key), ArgKind::kOptionalBool, nullptr}; }
  static ArgSpec I64(std::string key) { return {std::move(key), ArgKind::kI64, nullptr}; }
  static ArgSpec U32(std::string key) { return {std::move(key), ArgKind::kU32, nullptr}; }
  static ArgSpec F64(std::string key) { return {std::move(key), ArgKind::kF64, nullptr}; }
  // A record read by `read` (a function of the value giving record::Read<T>);
  // the body takes it with CommandArgs::Record<T>.
  template <class F>
  static ArgSpec Record(std::string key, F read) {
    return {std::move(key), ArgKind::kRecord, [read = std::move(read)](const Json& v) -> record::Read<std::any> {
              auto r = read(v);
              if (!r) return record::Refuse(std::move(r.error()));
              return std::any(std::move(*r));
            }};
  }
};

// The arguments a command read, by key. Asking for a key the command does
// not declare, or with another kind, is a programming error.
class CommandArgs {
 public:
  using Value = std::variant<std::string, std::optional<std::string>, bool, std::optional<bool>, int64_t, uint32_t,
                             double, std::any>;

  const std::string& String(std::string_view key) const { return Get<std::string>(key); }
  const std::optional<std::string>& OptionalString(std::string_view key) const {
    return Get<std::optional<std::string>>(key);
  }
  bool Bool(std::string_view key) const { return Get<bool>(key); }
  std::optional<bool> OptionalBool(std::string_view key) const { return Get<std::optional<bool>>(key); }
  int64_t I64(std::string_view key) const { return Get<int64_t>(key); }
  uint32_t U32(std::string_view key) const { return Get<uint32_t>(key); }
  double F64(std::string_view key) const { return Get<double>(key); }
  template <class T>
  const T& Record(std::string_view key) const {
    const T* v = std::any_cast<T>(&Get<std::any>(key));
    if (v == nullptr) Misused(key);
    return *v;
  }

  void Add(std::string key, Value v) { values_.emplace_back(std::move(key), std::move(v)); }

 private:
  template <class T>
  const T& Get(std::string_view key) const {
    for (const auto& [k, v] : values_)
      if (k == key)
        if (const T* p = std::get_if<T>(&v)) return *p;
    Misused(key);
  }
  [[noreturn]] static void Misused(std::string_view key);

  std::vector<std::pair<std::string, Value>> values_;
};

// What a body gets: the application, the calling window and the arguments.
struct CommandCall {
  std::shared_ptr<App> app = {};
  std::string name = {};
  std::string window = {};  // the calling window's label
  std::string url = {};     // the calling page's URL
  CommandArgs args = {};

  // The calling window, or nullptr when it is gone.
  std::shared_ptr<Window> CallingWindow() const;
};

using CommandBody = std::function<Outcome(CommandCall&)>;

struct CommandEntry {
  std::string name = {};
  Runs runs = Runs::kAtOnce;
  std::vector<ArgSpec> args = {};
  CommandBody body = {};  // empty: the command's body is not built, the entry stays out
};

// The rejection texts of argument failures.
std::string MissingArgText(std::string_view command, std::string_view key);
std::string InvalidArgText(std::string_view command, std::string_view key, std::string_view message);
std::string BytesArgText(std::string_view command, std::string_view key);

class Dispatch {
 public:
  Dispatch() = default;
  // Entries without a body are left out, as are later entries of a name
  // already taken.
  explicit Dispatch(std::vector<CommandEntry> entries);

  // Takes the call when its command is in the table and returns true (an
  // at-once command has been answered, a task has been started); returns
  // false, leaving `call` untouched, for any other name.
  bool Handle(App& app, Invoke& call) const;
  bool Knows(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  std::unordered_map<std::string, std::shared_ptr<const CommandEntry>> entries_;
};

}  // namespace tessary::desktop::framework
