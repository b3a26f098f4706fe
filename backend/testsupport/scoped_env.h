// An environment variable set (or removed) for the life of a test scope,
// restored afterwards. Not for tests that run threads reading the
// environment meanwhile.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tessary::testsupport {

class ScopedEnv {
 public:
  // Keeps the variable as it is until Set.
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
  }
  // Sets `name` to `value`, or removes it when `value` is nullopt.
  ScopedEnv(std::string name, std::optional<std::string> value) : ScopedEnv(std::move(name)) { Set(value); }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets the variable, or removes it for nullopt.
  void Set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tessary::testsupport
