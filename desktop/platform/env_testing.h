// A test fixture that sets (or unsets) one environment variable for a scope
// and puts the old value back after.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tessary::desktop::platform::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it for nothing.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) ::setenv(name_.c_str(), value->c_str(), 1); else ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tessary::desktop::platform::testing
