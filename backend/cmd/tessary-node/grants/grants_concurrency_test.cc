// The grant roots under concurrent use: lookups racing with changes of the
// folder list and tasks root always see one whole snapshot.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/cmd/tessary-node/grants/grants.h"

namespace tessary::node {
namespace {

TEST(GrantsConcurrency, LookupsSeeWholeSnapshots) {
  Grants g("/t/temp");
  const std::vector<std::string> a = {"/t/a", "/t/a/in"}, b = {"/t/b"};
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          auto in = g.Locate("/t/a/in/x");
          // Either list A is in place (the nested folder wins) or it is not
          // shared at all: never the outer folder of A alone.
          if (in ? in->root != "/t/a/in" || in->rel != "x" : CodeOf(in.error()) != kCodeNotShared) failed = true;
          auto tasks = g.Locate("/t/tasks/k");
          if (tasks && tasks->root != "/t/tasks") failed = true;
          if (g.Locate("/t/temp/f")->root != "/t/temp") failed = true;
          (void)g.FolderStatuses();
        }
      });
    }
    for (int i = 0; i < 2000; ++i) {
      g.Set(i % 2 ? a : b);
      g.SetTasks(i % 3 ? "/t/tasks" : "");
      if (i % 5 == 0) g.Set({});
    }
    for (auto& t : readers) t.request_stop();
  }
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(g.TasksRoot(), "/t/tasks");
}

}  // namespace
}  // namespace tessary::node
