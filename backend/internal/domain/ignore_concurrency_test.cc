// Compiled rules and the package's defaults are shared read-only between
// threads: many threads asking at once must all get the single-thread
// answers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backend/internal/domain/project_ignore.h"
#include "backend/internal/domain/tables.h"

namespace tessary::domain {
namespace {

TEST(IgnoreConcurrencyTest, SharedPoliciesAnswerAlike) {
  const ProjectIgnorePolicy policy = ResolveProjectIgnore(std::string(ProtectedIgnoreBlock()) + "*.log\n!keep.log\n");
  const IgnoreFile git = ParseIgnoreFile("build/\n**/gen/**\n*.o\n");
  const std::vector<std::pair<std::string, bool>> paths = {
      {"a/b.log", false}, {"keep.log", false}, {"node_modules", true}, {"x/build", true},
      {"gen/a/b", false}, {"main.o", false},   {"src/main.c", false},  {".tessaryignore", false}};
  std::vector<char> want;
  for (const auto& [p, folder] : paths)
    want.push_back(policy.IgnoredEntry(p, folder) || MatchProjectIgnoreRules(git.rules, p, folder).ignored);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 2000; ++round) {
        for (size_t i = 0; i < paths.size(); ++i) {
          const auto& [p, folder] = paths[i];
          const bool got = policy.IgnoredEntry(p, folder) || MatchProjectIgnoreRules(git.rules, p, folder).ignored;
          if (got != static_cast<bool>(want[i])) wrong.fetch_add(1);
        }
        // The start-up tables are read concurrently too.
        if (!StopWords().contains("the") || DefaultIgnorePolicy().custom.size() != 17) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(want, (std::vector<char>{1, 0, 1, 1, 1, 1, 0, 0}));
}

}  // namespace
}  // namespace tessary::domain
