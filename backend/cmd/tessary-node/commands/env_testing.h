// A command environment for tests, fuzzers and benchmarks: every read is the
// one given (or the one a function makes per call), the tools' variables
// fixed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/cmd/tessary-node/commands/env.h"

namespace tessary::node::testing {

class FixedEnvironment final : public CommandEnvironment {
 public:
  using ReadFunc = std::function<std::shared_ptr<const Environment>(const Context&)>;

  explicit FixedEnvironment(std::shared_ptr<const Environment> read, std::map<std::string, std::string> tools = {})
      : FixedEnvironment(ReadFunc([read = std::move(read)](const Context&) { return read; }), std::move(tools)) {}
  explicit FixedEnvironment(ReadFunc read, std::map<std::string, std::string> tools = {})
      : read_(std::move(read)), tools_(std::move(tools)) {}

  std::shared_ptr<const Environment> Current(const Context& ctx) override { return read_(ctx); }
  std::map<std::string, std::string> ToolVariables(const std::vector<std::string>&) override { return tools_; }

 private:
  const ReadFunc read_;
  const std::map<std::string, std::string> tools_;
};

// A bash read with a small PATH in the C locale: the base of most command
// tests.
inline std::shared_ptr<Environment> BashRead() {
  auto read = std::make_shared<Environment>();
  read->shell = {"/bin/bash", std::string(kBashArg)};
  read->bootstrap = kBashBootstrap;
  read->vars = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  return read;
}

}  // namespace tessary::node::testing
