// The gate's runtime route in front of the real runtime manager: an
// installed version answers one "dir" line; without one, a check that
// cannot reach the content host streams the states and ends with the
// offline text.
#include <thread>

#include <gtest/gtest.h>

#include "backend/cmd/tessary-node/gate/gate.h"
#include "backend/cmd/tessary-node/runtime/runtime.h"
#include "backend/internal/gate/protocol.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/platform/root_testing.h"

namespace tessary::node {
namespace {

namespace gp = ::tessary::gate;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
};

Answer PostRuntime(const httpclient::Client& client, const std::string& url) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url + std::string(gp::kRuntimeRoute);
  auto got = client.Do(Context::Background(), req);
  if (!got) return {};
  return {got->status, got->body};
}

TEST(GateRuntime, AnInstalledRuntimeAnswersItsFolder) {
  platform::testing::TempTree t;
  t.File("cache/runtime/current", "1.0.0").Dir("cache/runtime/1.0.0");
  httpclient::Client client({});
  RuntimeOptions opts;
  opts.key = "";
  auto runtime = NewRuntimeManager(t.At("cache"), [] {}, [] { return true; }, client, opts);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto g = OpenGate(ctx, nullptr, *runtime);
  ASSERT_TRUE(g.has_value());
  Answer a = PostRuntime(client, (*g)->URL());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, StrCat("{\"dir\":\"", t.At("cache/runtime/1.0.0"), "\"}\n"));
  cancel();
}

TEST(GateRuntime, AnUnreachableContentHostEndsWithTheOfflineText) {
  platform::testing::TempTree t;
  httpclient::Client client({});
  RuntimeOptions opts;
  opts.key = "";
  // Nothing listens on port 1 of the loopback.
  opts.manifest_url = "http://127.0.0.1:1/desktop/runtime/manifest.json";
  opts.first_check = 0ms;
  opts.retry_delays = {10s};
  auto runtime = NewRuntimeManager(t.At("cache"), [] {}, [] { return true; }, client, opts);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { runtime->Run(ctx); });
  auto g = OpenGate(ctx, nullptr, *runtime);
  ASSERT_TRUE(g.has_value());
  Answer a = PostRuntime(client, (*g)->URL());
  EXPECT_EQ(a.status, 200);
  // Status lines first, then exactly one final error line.
  std::string last = StrCat("{\"error\":\"", gp::kRuntimeOfflineError, "\"}\n");
  ASSERT_GE(a.body.size(), last.size()) << a.body;
  EXPECT_EQ(a.body.substr(a.body.size() - last.size()), last) << a.body;
  std::string lines = a.body.substr(0, a.body.size() - last.size());
  for (size_t pos = 0; pos < lines.size();) {
    size_t eol = lines.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(lines.compare(pos, 20, "{\"status\":{\"state\":\""), 0) << lines.substr(pos, eol - pos);
    pos = eol + 1;
  }
  cancel();
  loop.join();
}

}  // namespace
}  // namespace tessary::node
