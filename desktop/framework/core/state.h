// Managed application state, looked up by type.
//
// Each type is managed at most once, for the life of the application: a
// second Manage of a type keeps the first value and answers false. Get of a
// type that was never managed is a programming error and stops the program
// with a message naming the type (the shell manages every state before
// anything that reads it can run). Values are shared, so a detached thread
// that holds one keeps it alive. Thread-safe; the registry's lock is held
// only for the lookup, never while a value is used.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>

namespace tessary::desktop::framework {

class StateRegistry {
 public:
  template <class T>
  bool Manage(std::shared_ptr<T> value) {
    std::lock_guard g(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  template <class T>
  std::shared_ptr<T> TryGet() const {
    std::lock_guard g(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  T& Get() const {
    auto v = TryGet<T>();
    if (!v) Missing(typeid(T).name());
    return *v;  // the registry keeps the value alive until the application ends
  }

  // Drops every value (at teardown, after the last reader has stopped).
  void Clear();

 private:
  [[noreturn]] static void Missing(std::string_view type);

  mutable std::mutex mu_;  // guards values_
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tessary::desktop::framework
