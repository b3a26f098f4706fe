// tqx: forwards its arguments to the cloud through the node's loopback
// gate, or with the first argument "python" runs the runtime's Python.
#include <csignal>
#include <string>
#include <vector>

#include "backend/cmd/tqx/tqx.h"

int main(int argc, char** argv) {
  // A closed standard stream must not end tqx before it returns its code.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tessary::tqx::Main(args, tessary::tqx::Surroundings::OfProcess());
}
