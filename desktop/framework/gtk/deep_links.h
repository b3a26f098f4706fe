// Deep links from command lines: the arguments that parse as URLs of one of
// the program's own schemes (the configuration's "deep-link" schemes). The
// links of this start come from its own command line; those of a second
// start arrive with the command line that the single-instance facility
// hands over. A link is given as the serialisation of the parsed URL.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "desktop/framework/core/context.h"
#include "desktop/framework/core/deep_links.h"

namespace tessary::desktop::framework::gtk {

// The schemes of the configuration's "deep-link" plugin settings
// (plugins["deep-link"]["desktop"]["schemes"]), lower-cased.
std::vector<std::string> DeepLinkSchemes(const AppContext& context);

// The links among `args` (program arguments, without the program's path),
// in order.
std::vector<std::string> LinksInArgs(std::span<const std::string> args, const std::vector<std::string>& schemes);

class ArgvDeepLinks final : public DeepLinks {
 public:
  // `argv` is this start's command line, the program's path first.
  ArgvDeepLinks(std::vector<std::string> schemes, std::vector<std::string> argv);

  Result<std::vector<std::string>> CurrentLinks() override;
  void OnNewLinks(DeepLinkListener listener) override;

  // Another start's command line (its path first) has arrived; on the UI
  // thread. Listeners hear of its links when it has any.
  void Arrive(std::span<const std::string> argv);

 private:
  const std::vector<std::string> schemes_;
  const std::vector<std::string> current_;
  std::mutex mu_;  // guards listeners_
  std::vector<DeepLinkListener> listeners_;
};

}  // namespace tessary::desktop::framework::gtk
