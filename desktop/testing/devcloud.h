// tessary-devcloud as a child of a real-window test: the cloud and the
// desktop's test site (/app, /app-version.json, a foreign origin), on a
// loopback port of the test's choosing or any free one. It ends with the
// fixture.
#pragma once

#include <memory>
#include <string>

#include "backend/pkg/errors/errors.h"
#include "backend/platform/process.h"

namespace tessary::desktop::testing {

class TestCloud {
 public:
  // `listen` is "127.0.0.1:PORT" (0: any free port); its log goes to
  // `log_path`.
  static Result<std::unique_ptr<TestCloud>> Start(const std::string& log_path, const std::string& listen = "127.0.0.1:0");
  ~TestCloud();

  // "http://127.0.0.1:PORT".
  const std::string& Origin() const { return origin_; }

 private:
  TestCloud() = default;
  tessary::platform::Fd input_;
  tessary::platform::Process process_;
  std::string origin_;
};

// The tree's programs, from the build.
std::string DevcloudBinary();
std::string DesktopBinary();

// A loopback port that was free a moment ago, for a server a test starts
// later (the program must first find nothing there).
Result<int> FreePort();

}  // namespace tessary::desktop::testing
