// Reading a command's arguments and running its body at once or as a task.
#include "desktop/framework/core/dispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/core/app.h"

namespace tessary::desktop::framework {

std::string MissingArgText(std::string_view command, std::string_view key) {
  return StrCat("invalid args `", key, "` for command `", command, "`: command ", command, " missing required key ", key);
}

std::string InvalidArgText(std::string_view command, std::string_view key, std::string_view message) {
  return StrCat("invalid args `", key, "` for command `", command, "`: ", message);
}

std::string BytesArgText(std::string_view command, std::string_view key) {
  return StrCat("invalid args `", key, "` for command `", command, "`: command ", command, " expected a value for key ",
                key, " but the IPC call used a bytes payload");
}

void CommandArgs::Misused(std::string_view key) {
  std::string text = StrCat("command argument ", key, " read with a kind it was not declared with\n");
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::abort();
}

std::shared_ptr<Window> CommandCall::CallingWindow() const { return app->GetWindow(window); }

namespace {

using Value = CommandArgs::Value;

// Reads a required argument with `read`; the reader's message on failure.
template <class T, class F>
std::optional<std::string> Put(CommandArgs& args, const std::string& key, const Json& member, const F& read) {
  auto r = read(member);
  if (!r) return std::move(r.error());
  args.Add(key, Value(std::in_place_type<T>, std::move(*r)));
  return std::nullopt;
}

// An optional argument: absent and null are "not given".
template <class T, class F>
std::optional<std::string> PutOptional(CommandArgs& args, const std::string& key, const Json* member, const F& read) {
  std::optional<T> v;
  if (member != nullptr && !member->is_null()) {
    auto r = read(*member);
    if (!r) return std::move(r.error());
    v = std::move(*r);
  }
  args.Add(key, Value(std::in_place_type<std::optional<T>>, std::move(v)));
  return std::nullopt;
}

std::expected<CommandArgs, std::string> ReadArgs(std::string_view name, const std::vector<ArgSpec>& spec,
                                                 const InvokePayload& payload) {
  CommandArgs args;
  const Json& object = payload.json();
  for (const ArgSpec& a : spec) {
    if (payload.IsBytes()) return std::unexpected(BytesArgText(name, a.key));
    const Json* member = nullptr;
    if (object.is_object()) {
      auto it = object.find(a.key);
      if (it != object.end()) member = &*it;
    }
    const bool optional = a.kind == ArgKind::kOptionalBool || a.kind == ArgKind::kOptionalString;
    if (member == nullptr && !optional) return std::unexpected(MissingArgText(name, a.key));
    std::optional<std::string> failure;
    switch (a.kind) {
      case ArgKind::kString: failure = Put<std::string>(args, a.key, *member, record::String); break;
      case ArgKind::kOptionalString: failure = PutOptional<std::string>(args, a.key, member, record::String); break;
      case ArgKind::kBool: failure = Put<bool>(args, a.key, *member, record::Bool); break;
      case ArgKind::kOptionalBool: failure = PutOptional<bool>(args, a.key, member, record::Bool); break;
      case ArgKind::kI64: failure = Put<int64_t>(args, a.key, *member, record::I64); break;
      case ArgKind::kU32: failure = Put<uint32_t>(args, a.key, *member, record::U32); break;
      case ArgKind::kF64: failure = Put<double>(args, a.key, *member, record::F64); break;
      case ArgKind::kRecord: failure = Put<std::any>(args, a.key, *member, a.decode); break;
    }
    if (failure) return std::unexpected(InvalidArgText(name, a.key, *failure));
  }
  return args;
}

Outcome RunBody(const CommandEntry& entry, CommandCall& call) {
  try {
    return entry.body(call);
  } catch (const std::exception& e) {
    return std::unexpected(Rejection::Text(e.what()));
  } catch (...) {
    return std::unexpected(Rejection::Text(StrCat("command ", entry.name, " failed")));
  }
}

// Reads the arguments, runs the body and answers: the whole of one call.
void Run(const CommandEntry& entry, std::shared_ptr<App> app, Invoke call) {
  auto args = ReadArgs(entry.name, entry.args, call.request.payload);
  if (!args) {
    call.resolver.Reject(Rejection::Text(std::move(args.error())));
    return;
  }
  CommandCall c{.app = std::move(app),
                .name = entry.name,
                .window = std::move(call.request.window),
                .url = std::move(call.request.url),
                .args = std::move(*args)};
  call.resolver.Settle(RunBody(entry, c));
}

}  // namespace

Dispatch::Dispatch(std::vector<CommandEntry> entries) {
  for (auto& e : entries) {
    if (!e.body || entries_.contains(e.name)) continue;
    std::string name = e.name;
    entries_.emplace(std::move(name), std::make_shared<const CommandEntry>(std::move(e)));
  }
}

bool Dispatch::Knows(std::string_view name) const { return entries_.contains(std::string(name)); }

std::vector<std::string> Dispatch::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : entries_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

bool Dispatch::Handle(App& app, Invoke& call) const {
  auto it = entries_.find(call.request.command);
  if (it == entries_.end()) return false;
  std::shared_ptr<const CommandEntry> entry = it->second;
  if (entry->runs == Runs::kAtOnce) {
    Run(*entry, app.Handle(), std::move(call));
    return true;
  }
  // The task owns the call: if the pool cannot take it, its resolver is
  // dropped unanswered and rejects.
  (void)app.tasks().Submit([entry, app = app.Handle(), call = std::move(call)]() mutable {
    Run(*entry, std::move(app), std::move(call));
  });
  return true;
}

}  // namespace tessary::desktop::framework
