// Deep links: URLs of the program's own scheme that start it or reach it.
//
// CurrentLinks answers the links of this start (from its command line).
// Listeners get the links of every later arrival, among them those a second
// start of the program hands over, on the UI thread, before the window is
// brought forward.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::framework {

using DeepLinkListener = std::function<void(const std::vector<std::string>& links)>;

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  virtual Result<std::vector<std::string>> CurrentLinks() = 0;
  virtual void OnNewLinks(DeepLinkListener listener) = 0;
};

}  // namespace tessary::desktop::framework
