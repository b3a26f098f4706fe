// tessary-node: the compute node. It pairs this computer with an account,
// keeps one link to the cloud and serves the cloud's requests on the folders
// the user shared. The desktop program starts it and speaks to it over
// standard input and output.
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "usage: tessary-node -server ORIGIN [-data DIR] [-cache DIR] [-tasks DIR]\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "-help" || a == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
      return 0;
    }
  }
  // The start-up order, the desktop channel and the cloud link are not wired
  // in yet: say how the program is called and stop.
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}
