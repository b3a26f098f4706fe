// The ignore rules against real git: for patterns where both languages
// agree, `git check-ignore --no-index` on a real tree must report the same
// deciding rule for every path as MatchProjectIgnoreRules does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backend/internal/domain/project_ignore.h"

namespace tessary::domain {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string path;
  bool folder;
};

// Folders and files of the tree; every parent of an entry is a folder.
const std::vector<Entry>& Tree() {
  static const std::vector<Entry> tree = [] {
    std::vector<Entry> t;
    for (const char* d : {"build", "src", "src/build", "output", "src/output", "doc", "doc/sub", "cache", "x",
                          "x/cache", "a", "a/x", "a/x/b", "foo", "foo/bar", "dir", "dir/sub", "q", "q/dir", "q/dir/sub",
                          "Logs", "node", "node/lib", "src/a.log.d", "deep", "deep/er", "deep/er/est"})
      t.push_back({d, true});
    for (const char* f : {"a.log", "src/a.log", "doc/a.txt", "doc/sub/b.txt", "x/cache/f", "a/b", "a/x/y", "a/x/b/c.o",
                          "xzzy", "src/xy", "b.c", "ab.c", "e.h", "1abc", "Zed", "*star", "#hash", "!bang", "a b",
                          "file~", ".hidden", "foo/bar/baz.o", "foo/file", "dir/sub/k.o", "q/dir/sub/k.o", "build.c",
                          "ax", "src/foo", "Logs/x.LOG", "node/lib/m.js", "deep/er/est/z", "cache.txt", "?", "[ab]"})
      t.push_back({f, false});
    return t;
  }();
  return tree;
}

const std::vector<std::string>& Patterns() {
  static const std::vector<std::string> patterns = {
      "*.log",       "build/",     "/output/",     "doc/*.txt",  "**/cache/",   "a/**",      "a/**/b",
      "**/b",        "x*y",        "?.c",          "[ab]*",      "[!a]*.c",     "[a-c]?",    "*.[ch]",
      "[[:digit:]]*", "[[:upper:]]*", "foo/bar",   "foo/*",      "/foo",        "foo/**/",   "**/foo/**",
      "\\*star",     "\\#hash",    "\\!bang",      "a\\ b",      "ax   ",       "*~",        ".*",
      "*",           "**",         "dir/sub/",     "**/dir/sub/*.o", "*/x",     "*/*/b",     "deep/**/z",
      "**/er/**",    "node/",      "*.LOG",        "src/*",      "/*.c",        "a/x/b/",    "cache",
      "\\?",         "\\[ab]",     "*/cache/*",    "**/*.o",     "deep/er",     "doc/sub/*.txt",
  };
  return patterns;
}

class GitCheckIgnoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    char tmpl[] = "/tmp/tessary-ignore-git-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    work_ = root_ / "work";
    fs::create_directories(work_);
    ASSERT_EQ(Run("git init -q ."), 0);
    for (const auto& e : Tree()) {
      if (e.folder) {
        fs::create_directories(work_ / e.path);
      } else {
        fs::create_directories((work_ / e.path).parent_path());
        std::ofstream(work_ / e.path) << "x";
      }
    }
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Runs a shell command in the work tree with git's user and system
  // configuration kept out.
  int Run(const std::string& cmd) const {
    const std::string env = "cd '" + work_.string() + "' && HOME='" + root_.string() + "' XDG_CONFIG_HOME='" +
                            root_.string() + "' GIT_CONFIG_NOSYSTEM=1 ";
    return std::system((env + cmd).c_str());
  }

  // git's deciding pattern for every path of the tree under `gitignore`.
  std::map<std::string, std::string> GitVerdicts(const std::string& gitignore) const {
    std::ofstream(work_ / ".gitignore", std::ios::binary) << gitignore;
    {
      std::ofstream in(root_ / "paths", std::ios::binary);
      for (const auto& e : Tree()) in << e.path << '\0';
    }
    const std::string out = (root_ / "out").string();
    int rc = Run("git check-ignore --no-index -v -n -z --stdin < '" + (root_ / "paths").string() + "' > '" + out + "'");
    EXPECT_TRUE(rc == 0 || WEXITSTATUS(rc) == 1) << "git check-ignore failed: " << rc;
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string data = ss.str();
    std::vector<std::string> fields;
    for (size_t start = 0; start < data.size();) {
      size_t nul = data.find('\0', start);
      if (nul == std::string::npos) break;
      fields.push_back(data.substr(start, nul - start));
      start = nul + 1;
    }
    EXPECT_EQ(fields.size(), Tree().size() * 4);
    std::map<std::string, std::string> verdicts;
    for (size_t i = 0; i + 3 < fields.size(); i += 4) verdicts[fields[i + 3]] = fields[i + 2];
    return verdicts;
  }

  // Compares every path whose parent folders the rules leave in: git also
  // reports paths below an excluded folder, which walks never reach.
  void Compare(const std::string& gitignore, int* compared) const {
    const IgnoreFile rules = ParseIgnoreFile(gitignore);
    const auto git = GitVerdicts(gitignore);
    for (const auto& e : Tree()) {
      bool parent_ignored = false;
      for (size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1))
        parent_ignored |= MatchProjectIgnoreRules(rules.rules, e.path.substr(0, slash), true).ignored;
      if (parent_ignored) continue;
      auto it = git.find(e.path);
      ASSERT_NE(it, git.end()) << e.path;
      const IgnoreMatch ours = MatchProjectIgnoreRules(rules.rules, e.path, e.folder);
      EXPECT_EQ(std::string(ours.text), it->second) << "rules:\n" << gitignore << "path: " << e.path;
      EXPECT_EQ(ours.ignored, !it->second.empty() && it->second[0] != '!') << gitignore << e.path;
      ++*compared;
    }
  }

  fs::path root_, work_;
};

TEST_F(GitCheckIgnoreTest, OnePatternAtATime) {
  int compared = 0;
  for (const auto& p : Patterns()) Compare(p + "\n", &compared);
  EXPECT_GT(compared, 1000);
}

TEST_F(GitCheckIgnoreTest, WholeFilesWithReinclusion) {
  int compared = 0;
  Compare("*.log\n!src/*.log\nbuild/\n!src/build/\n*.c\n!b.c\n**/cache/\n", &compared);
  Compare("*\n!*/\n!*.txt\n", &compared);
  Compare("*.o\n!**/dir/**/*.o\nfoo/**\n!foo/bar/\n", &compared);
  Compare("[a-z]*\n![ab]*\n!x*\n", &compared);
  EXPECT_GT(compared, 60);
}

}  // namespace
}  // namespace tessary::domain
