// Project ignore rules: the fixed texts, the line compiler, parse, repair
// and resolve, the policy's decisions, and the rule index against a plain
// last-match scan.
#include "backend/internal/domain/project_ignore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "backend/internal/domain/errors.h"

namespace tessary::domain {
namespace {

std::string Block() { return std::string(ProtectedIgnoreBlock()); }

std::vector<std::string> Texts(const IgnoreRuleList& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules.Rules()) out.push_back(r.text);
  return out;
}

TEST(ProjectIgnoreTextTest, BlockAndDefaults) {
  const std::string_view block = ProtectedIgnoreBlock();
  EXPECT_EQ(block.size(), 2042u);
  EXPECT_EQ(DefaultProjectIgnore().size(), 2664u);
  EXPECT_TRUE(DefaultProjectIgnore().starts_with(block));
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 101);
  EXPECT_TRUE(block.ends_with("\n# END TESSARY DEFAULTS\n"));
  EXPECT_NE(block.find("\n#\n# BEGIN TESSARY DEFAULTS\n# Version-control metadata\n.git\n"), std::string_view::npos);
  EXPECT_EQ(block.find("\n\n\n"), std::string_view::npos);
  EXPECT_EQ(block.find(" \n"), std::string_view::npos);

  const IgnoreRuleList& rules = ProtectedIgnoreRules();
  EXPECT_EQ(rules.size(), 72u);
  EXPECT_EQ(std::count_if(rules.Rules().begin(), rules.Rules().end(), [](auto& r) { return r.directory; }), 49);
  EXPECT_TRUE(std::none_of(rules.Rules().begin(), rules.Rules().end(), [](auto& r) { return r.include; }));
  EXPECT_EQ(rules[0].text, ".git");
  EXPECT_EQ(rules[71].text, ".#*");

  const IgnoreRuleList& defaults = DefaultIgnorePolicy().custom;
  ASSERT_EQ(defaults.size(), 17u);
  EXPECT_EQ(defaults[0].text, "dist/");
  EXPECT_TRUE(defaults[0].directory);
  EXPECT_EQ(defaults[16].text, ".cxx/");
  EXPECT_EQ(defaults[9].text, "*.tsbuildinfo");
  EXPECT_FALSE(defaults[9].directory);
}

TEST(ProjectIgnoreLineTest, Compile) {
  struct Case {
    const char* line;
    bool kept;
    const char* text = "";
    bool include = false;
    bool directory = false;
    const char* path = "";
    bool match = false;
  };
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"# comment", false},
      {"\r\r", false},
      {" #x", true, " #x", false, false, " #x", true},  // leading spaces stay: a pattern
      {"foo   ", true, "foo", false, false, "foo", true},
      {"foo\r", true, "foo", false, false, "foo", true},
      {"foo \r\r", true, "foo", false, false, "foo", true},
      {"foo\\ ", true, "foo\\ ", false, false, "foo ", true},  // an escaped trailing space stays
      {"a\\ b", true, "a\\ b", false, false, "a b", true},
      {"!keep.log", true, "!keep.log", true, false, "keep.log", true},
      {"\\!bang", true, "\\!bang", false, false, "!bang", true},
      {"\\#hash", true, "\\#hash", false, false, "#hash", true},
      {"build/", true, "build/", false, true, "build", true},
      {"build/", true, "build/", false, true, "build/x", false},
      {"foo//", true, "foo//", false, true, "foo", false},  // one slash only is dropped
      {"out/**", true, "out/**", false, false, "out", false},
      {"out/**", true, "out/**", false, false, "out/a/b", true},
      {"/output/", true, "/output/", false, true, "output", true},
      {"/output/", true, "/output/", false, true, "x/output", false},
      {"doc\\file", true, "doc\\file", false, false, "doc/file", true},
  };
  for (const auto& c : cases) {
    auto r = CompileProjectIgnoreLine(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().Text();
    ASSERT_EQ(r->has_value(), c.kept) << c.line;
    if (!c.kept) continue;
    const ProjectIgnoreRule& rule = **r;
    EXPECT_EQ(rule.text, c.text) << c.line;
    EXPECT_EQ(rule.include, c.include) << c.line;
    EXPECT_EQ(rule.directory, c.directory) << c.line;
    EXPECT_EQ(rule.pattern.Match(c.path), c.match) << c.line << " ~ " << c.path;
  }
}

TEST(ProjectIgnoreLineTest, Failures) {
  struct Case {
    const char* line;
    const char* text;  // the error's whole text, or its prefix when it ends in ": "
  };
  const Case cases[] = {
      {"!", "invalid_input: 空的反选模式"},
      {"! ", "invalid_input: 空的反选模式"},
      {"[abc", "invalid_input: "},
      {"a\\", "invalid_input: "},
      {"[]", "invalid_input: "},
      {"[a-]", "invalid_input: "},
      {"[a-c-e]", "invalid_input: "},
      {"[\xff]", "invalid_input: "},
      {"[[:nosuch:]]", "invalid_input: 路径模式语法错误"},
      {"[!]", "invalid_input: 路径模式语法错误"},
  };
  for (const auto& c : cases) {
    auto r = CompileProjectIgnoreLine(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_TRUE(r.error().Is(InvalidInput())) << c.line;
    const std::string want = c.text;
    if (want.ends_with(": ")) {
      EXPECT_TRUE(r.error().Text().starts_with(want)) << r.error().Text();
      EXPECT_GT(r.error().Text().size(), want.size()) << c.line;  // the check says what is wrong
      EXPECT_EQ(r.error().Text().find("路径模式语法错误"), std::string::npos) << c.line;
    } else {
      EXPECT_EQ(r.error().Text(), want) << c.line;
    }
  }
}

TEST(ParseProjectIgnoreTest, DefaultsAndBlock) {
  auto p = ParseProjectIgnore(DefaultProjectIgnore());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(Texts(p->custom), Texts(DefaultIgnorePolicy().custom));

  auto bare = ParseProjectIgnore(ProtectedIgnoreBlock());
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->custom.empty());

  std::string crlf;
  for (char c : std::string(DefaultProjectIgnore()) + "*.tmp\nlast") {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto pc = ParseProjectIgnore(crlf);
  ASSERT_TRUE(pc) << pc.error().Text();
  auto pl = ParseProjectIgnore(std::string(DefaultProjectIgnore()) + "*.tmp\nlast");
  ASSERT_TRUE(pl);
  EXPECT_EQ(Texts(pc->custom), Texts(pl->custom));
  EXPECT_EQ(pc->custom.size(), 19u);
  // A lone CR stays in its line; one at a line's end is dropped.
  auto lone = ParseProjectIgnore(Block() + "a\rb\nc\r");
  ASSERT_TRUE(lone);
  EXPECT_EQ(Texts(lone->custom), (std::vector<std::string>{"a\rb", "c"}));
}

TEST(ParseProjectIgnoreTest, SizeEncodingAndBlock) {
  const std::string format = "invalid_input: 规则文件必须是至多 64 KiB 的 UTF-8 文本";
  std::string full = Block() + "*.log\n";
  full += "#" + std::string(65536 - full.size() - 2, 'x') + "\n";
  ASSERT_EQ(full.size(), 65536u);
  auto ok = ParseProjectIgnore(full);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->custom.size(), 1u);

  for (const std::string& bad : {full + "\n", Block() + "a\xff\n", Block() + std::string("a\0b", 3)}) {
    auto r = ParseProjectIgnore(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), format);
    EXPECT_TRUE(r.error().Is(InvalidInput()));
    EXPECT_FALSE(r.error().Is(ProjectIgnoreProtected()));
  }

  std::string edited = Block();
  edited[3] = 't';  // "# tessary ..."
  for (const std::string& bad : {edited, Block().substr(0, 2041), std::string("x") + Block(), std::string()}) {
    auto r = ParseProjectIgnore(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid_input: project_ignore_protected");
    EXPECT_TRUE(r.error().Is(InvalidInput()));
    EXPECT_TRUE(r.error().Is(ProjectIgnoreProtected()));
  }

  auto bad_rule = ParseProjectIgnore(Block() + "ok\n!\nnever\n");
  ASSERT_FALSE(bad_rule);
  EXPECT_EQ(bad_rule.error().Text(), "invalid_input: 空的反选模式");
}

TEST(RepairProjectIgnoreTest, RebuildsAroundMarkers) {
  const std::string custom = "*.log\n!keep.log\n/output/\n";
  // Edited header, edited protected rules and text before the BEGIN
  // marker are all replaced by the current block.
  std::string damaged = Block();
  damaged.replace(0, 9, "# Someone");
  damaged.replace(damaged.find(".svn/\n"), 6, "");
  damaged = "junk first\n" + damaged + custom;
  ASSERT_FALSE(ParseProjectIgnore(damaged));
  auto repaired = RepairProjectIgnore(damaged);
  ASSERT_TRUE(repaired) << repaired.error().Text();
  EXPECT_EQ(*repaired, Block() + custom);

  // CR LF ends come back as LF.
  std::string crlf;
  for (char c : damaged) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto r2 = RepairProjectIgnore(crlf);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, Block() + custom);

  ProjectIgnorePolicy p = ResolveProjectIgnore(damaged);
  EXPECT_EQ(Texts(p.custom), (std::vector<std::string>{"*.log", "!keep.log", "/output/"}));

  // The BEGIN marker may open the text.
  const std::string from_begin = Block().substr(Block().find("# BEGIN")) + "x\n";
  auto r3 = RepairProjectIgnore(from_begin);
  ASSERT_TRUE(r3);
  EXPECT_EQ(*r3, Block() + "x\n");
}

TEST(RepairProjectIgnoreTest, Refusals) {
  const std::string block = Block();
  const size_t begin = block.find("# BEGIN TESSARY DEFAULTS\n");
  const size_t end = block.find("# END TESSARY DEFAULTS\n");
  const std::string no_end_lf = block.substr(0, block.size() - 1);  // END is the last line, no LF
  const std::string two_begins = block.substr(0, begin) + "# BEGIN TESSARY DEFAULTS\n" + block.substr(begin);
  const std::string two_ends = block + "# END TESSARY DEFAULTS\n";
  const std::string no_begin = block.substr(0, begin) + block.substr(begin + 25);
  const std::string begin_mid_line = block.substr(0, begin) + "x" + block.substr(begin);
  const std::string end_mid_line = block.substr(0, end) + "x" + block.substr(end);
  const std::string end_first = "# END TESSARY DEFAULTS\n# BEGIN TESSARY DEFAULTS\n";
  const std::string adjacent = "# BEGIN TESSARY DEFAULTS\n# END TESSARY DEFAULTS\nrule\n";  // allowed
  for (const std::string& bad : {no_end_lf, two_begins, two_ends, no_begin, begin_mid_line, end_mid_line, end_first,
                                 std::string(), block + std::string(1, '\0'), block + "\xc3"}) {
    auto r = RepairProjectIgnore(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InvalidInput());  // the value itself, not a wrap
  }
  ASSERT_TRUE(RepairProjectIgnore(adjacent));
  EXPECT_EQ(*RepairProjectIgnore(adjacent), block + "rule\n");

  // The rebuilt text still has to parse; its error comes back unchanged.
  auto bad_rule = RepairProjectIgnore("# BEGIN TESSARY DEFAULTS\n# END TESSARY DEFAULTS\n[abc\n");
  ASSERT_FALSE(bad_rule);
  EXPECT_TRUE(bad_rule.error().Is(InvalidInput()));
  EXPECT_NE(bad_rule.error(), InvalidInput());
}

TEST(ResolveProjectIgnoreTest, FallsBackToDefaults) {
  const std::vector<std::string> defaults = Texts(DefaultIgnorePolicy().custom);
  const std::string block = Block();
  const size_t begin = block.find("# BEGIN");
  const std::string cases[] = {
      "",
      "just some rules\n*.log\n",
      block.substr(0, begin) + "# BEGIN TESSARY DEFAULTS\n" + block.substr(begin) + "*.log\n",  // two BEGINs
      block.substr(0, block.size() - 1),                                                 // END without LF
      block + "*.log\n[broken\n",  // intact markers, one bad custom rule: none apply
      block + "*.log\n!\n",
      std::string(70000, '#'),
  };
  for (const auto& data : cases) {
    ProjectIgnorePolicy p = ResolveProjectIgnore(data);
    EXPECT_EQ(Texts(p.custom), defaults);
    EXPECT_TRUE(p.IgnoredEntry("dist", true));
    EXPECT_FALSE(p.IgnoredEntry("x.log", false));
  }
  ProjectIgnorePolicy good = ResolveProjectIgnore(block + "*.log\n");
  EXPECT_EQ(Texts(good.custom), (std::vector<std::string>{"*.log"}));
}

TEST(ProjectIgnorePolicyTest, Decisions) {
  struct Case {
    const char* custom;
    const char* path;
    bool folder;
    bool ignored;
  };
  const Case cases[] = {
      // Protected rules, whatever the custom rules say.
      {"", ".git", false, true},
      {"", ".git", true, true},
      {"", "a/b/.git", true, true},
      {"", "node_modules", true, true},
      {"", "src/node_modules", true, true},
      {"", "node_modules", false, false},
      {"", "node_modules/x.js", false, false},  // walks never enter the folder
      {"", ".yarn/cache", true, true},
      {"", "w/p/.yarn/cache", true, true},
      {"", ".yarn/cache", false, false},
      {"", ".yarn", true, false},
      {"", "a/b/c/cmake-build-debug", true, true},
      {"", "Desktop.ini", false, true},
      {"", "desktop.ini", false, true},
      {"", "DESKTOP.INI", false, false},
      {"", "Foo.class", false, true},
      {"", "x/.~lock.a.odt#", false, true},
      {"", ".main.swp", false, true},
      {"", "src/main.c", false, false},
      {"!node_modules/", "node_modules", true, true},
      {"!*.pyc\n!.git", "x.pyc", false, true},
      // Custom rules: the last match decides.
      {"dist/\n!dist/", "dist", true, false},
      {"!dist/\ndist/", "dist", true, true},
      {"*.log", "foo.log", false, true},
      {"*.log", "a/b/foo.log", false, true},
      {"*.log", "FOO.LOG", false, false},
      {"*.log\n!keep.log", "keep.log", false, false},
      {"*.log\n!keep.log", "other.log", false, true},
      {"/output/", "output", true, true},
      {"/output/", "sub/output", true, false},
      {"/output/", "output", false, false},
      {"data/raw/**", "data/raw", true, false},
      {"data/raw/**", "data/raw/a", false, true},
      {"data/raw/**", "data/raw/a/b", true, true},
      {"*ignore", ".tessaryignore", false, false},
      {"*ignore", "sub/.tessaryignore", false, true},
      {"*", ".tessaryignore", false, false},
      {"docs/*.md", "docs/a.md", false, true},
      {"docs/*.md", "x/docs/a.md", false, false},
  };
  for (const auto& c : cases) {
    auto p = ParseProjectIgnore(Block() + c.custom);
    ASSERT_TRUE(p) << c.custom << ": " << p.error().Text();
    EXPECT_EQ(p->IgnoredEntry(c.path, c.folder), c.ignored) << "[" << c.custom << "] " << c.path << " folder=" << c.folder;
  }
}

TEST(MatchProjectIgnoreRulesTest, DecidingText) {
  IgnoreFile f = ParseIgnoreFile("*.log\n!keep.log\nbuild/\n");
  auto none = MatchProjectIgnoreRules(f.rules, "main.c", false);
  EXPECT_FALSE(none.ignored);
  EXPECT_EQ(none.text, "");
  auto reincluded = MatchProjectIgnoreRules(f.rules, "keep.log", false);
  EXPECT_FALSE(reincluded.ignored);
  EXPECT_EQ(reincluded.text, "!keep.log");
  auto ignored = MatchProjectIgnoreRules(f.rules, "a.log", false);
  EXPECT_TRUE(ignored.ignored);
  EXPECT_EQ(ignored.text, "*.log");
  EXPECT_EQ(MatchProjectIgnoreRules(f.rules, "build", true).text, "build/");
  EXPECT_EQ(MatchProjectIgnoreRules(f.rules, "build", false).text, "");
}

TEST(ParseIgnoreFileTest, DropsBadLines) {
  IgnoreFile f = ParseIgnoreFile("!\n*.log\r\n[broken\n[[:nosuch:]]\nbuild/\nlast");
  EXPECT_EQ(Texts(f.rules), (std::vector<std::string>{"*.log", "build/", "last"}));
  EXPECT_TRUE(MatchProjectIgnoreRules(f.rules, "x.log", false).ignored);
  EXPECT_TRUE(MatchProjectIgnoreRules(f.rules, "last", false).ignored);
  // No size, encoding or NUL checks here.
  IgnoreFile big = ParseIgnoreFile(std::string(70000, '#') + "\n*.tmp\n" + std::string("a\0b", 3));
  EXPECT_EQ(Texts(big.rules), (std::vector<std::string>{"*.tmp", std::string("a\0b", 3)}));
}

// The index must give exactly what a plain pass over every rule gives.
TEST(MatchProjectIgnoreRulesTest, IndexAgreesWithLinearScan) {
  const std::vector<std::string> pool = {
      "a",    "b",    "*.c",   "*.h",   "a*",    "b*",   "*",      "/a",      "a/b",     "**/b",    "**/a/b",
      "a/**", "?.c",  "[ab]",  "!a",    "!*.c",  "!b/",  "a/",     "b/",      "*.c/",    "!**/b",   "x*y",
      "ab*",  "*bc",  "*.cc",  "/b/a/", "*/a",   "a*b",  "!a*",    "a/**/b",  "**/a/**", "c",       "!c",
      "[!a]", "*.?",  "bc",    "!bc",   "ab",    "a.c",  "!*/*/a", "**",      "b/**/",   "**/c/",
  };
  std::mt19937 rng(99);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* names[] = {"a", "b", "c", "ab", "bc", "a.c", "b.h", "x.cc", "xy", "abc", "a.b"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const size_t n = 1 + pick(25);
    for (size_t i = 0; i < n; ++i) text += pool[pick(pool.size())] + "\n";
    IgnoreFile f = ParseIgnoreFile(text);
    for (int q = 0; q < 60; ++q) {
      std::string path;
      const size_t depth = 1 + pick(4);
      for (size_t d = 0; d < depth; ++d) path += (d ? "/" : "") + std::string(names[pick(std::size(names))]);
      const bool folder = pick(2);
      IgnoreMatch want;
      for (const auto& r : f.rules.Rules()) {
        if ((folder || !r.directory) && r.pattern.Match(path)) want = {!r.include, r.text};
      }
      IgnoreMatch got = MatchProjectIgnoreRules(f.rules, path, folder);
      ASSERT_EQ(got.ignored, want.ignored) << text << "~ " << path << " folder=" << folder;
      ASSERT_EQ(got.text, want.text) << text << "~ " << path << " folder=" << folder;
    }
  }
}

}  // namespace
}  // namespace tessary::domain
