// The node's command line: four string flags, each written "--name value",
// "--name=value" or with a single dash, parsed up to the first argument that
// is not a flag; "-h"/"-help" asks for the usage text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tessary::node {

struct Flags {
  std::string server;
  std::string data;
  std::string cache;
  std::string tasks;
};

enum class FlagOutcome {
  kRun,   // flags parsed; run the node
  kHelp,  // help asked for: print the usage, exit 0
  kBad,   // a bad command line: print `error` and the usage, exit 2
};

struct ParsedFlags {
  FlagOutcome outcome = FlagOutcome::kRun;
  Flags flags;
  std::string error;  // one line without its line feed, for kBad
};

// Parses the arguments after the program name.
ParsedFlags ParseFlags(std::span<const std::string_view> args);

// Each flag with its help text, for the error stream.
std::string Usage(std::string_view program);

}  // namespace tessary::node
