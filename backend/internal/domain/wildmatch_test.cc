// Wildcard patterns: the language's cases, the syntax check, compile
// failures, a randomized comparison with a plain dynamic-programming
// reference, and inputs that make a backtracking matcher take exponential
// time.
#include "backend/internal/domain/wildmatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace tessary::domain {
namespace {

bool Matches(std::string_view pattern, std::string_view path) {
  auto p = WildcardPattern::Compile(pattern);
  EXPECT_TRUE(p.has_value()) << pattern << ": " << (p ? "" : p.error().Text());
  return p && p->Match(path);
}

TEST(WildcardPatternTest, Language) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      // Basename mode: the last component, at any depth, as a whole.
      {"foo", "foo", true},
      {"foo", "a/b/foo", true},
      {"foo", "foo/bar", false},
      {"foo", "foobar", false},
      {"*.log", "x.log", true},
      {"*.log", "a/b/.log", true},
      {"*.log", "x.log/y", false},
      {"*.log", "X.LOG", false},
      {"Desktop.ini", "desktop.ini", false},
      {"~$*", "dir/~$doc.docx", true},
      {"~$*", "x~$doc", false},
      {".~lock.*#", "a/.~lock.report.odt#", true},
      {".~lock.*#", ".~lock.report.odt", false},
      {".*.sw[a-p]", ".main.c.swp", true},
      {".*.sw[a-p]", ".main.c.swq", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", false},
      {"*", "anything/at/all", true},
      {"**", "x/y", true},
      {"a**b", "aXXb", true},
      {"a**b", "a/b", false},
      // "?" and classes take one UTF-8 character, not one byte.
      {"?", "é", true},
      {"??", "é", false},
      {"[é]", "é", true},
      {"[à-ë]", "é", true},
      {"[!é]", "é", false},
      {"*[!é]", "é", false},
      {"x?", "x\xff", true},  // an invalid byte is one character
      // Anchoring: any "/" makes the pattern match the whole path.
      {"/output", "output", true},
      {"/output", "src/output", false},
      {"doc/*.txt", "doc/a.txt", true},
      {"doc/*.txt", "doc/x/a.txt", false},
      {"doc/*.txt", "x/doc/a.txt", false},
      {"a//b", "a/b", false},
      // "**" as a whole part: any number of whole components.
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"**/foo", "a/xfoo", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/bc", false},
      {"a/**", "a", true},
      {"a/**", "a/x/y", true},
      {"a/**/*", "a", false},
      {"a/**/*", "a/x", true},
      {"**/.yarn/cache", ".yarn/cache", true},
      {"**/.yarn/cache", "w/p/.yarn/cache", true},
      {"**/.yarn/cache", "w/.yarn/cache/x", false},
      {"**/cmake-build-*", "a/cmake-build-debug", true},
      {"/**", "any/thing", true},
      {"***/x", "a/b/x", true},
      {"a/**/**/b", "a/b", true},
      {"**/a/**/b", "x/a/y/b", true},
      {"**/a/**/b", "x/b/y/a", false},
      // Escapes: literal for \ [ ] * ? #, a separator before anything else.
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\?", "?", true},
      {"\\[a]", "[a]", true},
      {"\\#x", "#x", true},
      {"a\\\\b", "a\\b", true},
      {"dir\\file", "dir/file", true},
      {"dir\\file", "file", false},
      {"\\foo", "foo", true},
      {"\\foo", "x/foo", false},
      // Classes: ranges, complements, named classes, literal members.
      {"[abc]", "b", true},
      {"[!abc]", "b", false},
      {"[^abc]", "d", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[]a]", "]", true},
      {"[!]a]", "b", true},
      {"[!]a]", "]", false},
      {"[a-]", "-", true},
      {"[c-a]", "b", false},
      {"[\\]]", "]", true},
      {"[[:digit:]]*", "7up", true},
      {"[[:digit:]]*", "up", false},
      {"[[:upper:][:digit:]]", "Q", true},
      {"[[:alpha:]]", "é", false},
      {"[[:space:]]", " ", true},
      {"[[:punct:]]", "_", true},
      {"[[:xdigit:]]", "G", false},
      {"[[:alpha]", ":", true},  // no ":]": "[" is a member
      {"[a/b]", "x/b", true},  // a "/" in brackets does not cut the pattern
      {"[ ]", " ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Matches(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

TEST(WildcardPatternTest, ShapeOfLastPart) {
  using S = WildcardPattern::Shape;
  struct Case {
    const char* pattern;
    S shape;
    const char* literal;
    bool anchored;
  };
  const Case cases[] = {
      {".git", S::kLiteral, ".git", false},   {"*.o", S::kSuffix, ".o", false},
      {"~$*", S::kPrefix, "~$", false},       {"*", S::kAny, "", false},
      {"**/.next/cache", S::kLiteral, "cache", true},
      {"a/**", S::kGlobstar, "", true},       {"/build", S::kLiteral, "build", true},
      {".*.sw[a-p]", S::kGeneral, "", false}, {"a\\*", S::kLiteral, "a*", false},
  };
  for (const auto& c : cases) {
    auto p = WildcardPattern::Compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->NameShape(), c.shape) << c.pattern;
    EXPECT_EQ(p->Anchored(), c.anchored) << c.pattern;
    if (c.shape == S::kLiteral || c.shape == S::kPrefix || c.shape == S::kSuffix) {
      EXPECT_EQ(p->NameLiteral(), c.literal) << c.pattern;
    }
  }
}

TEST(WildcardPatternTest, SyntaxCheck) {
  const char* accepted[] = {
      "plain",        "*.c",        "a\\b",      "\\[x",        "[abc]",   "[^abc]",     "[!abc]",
      "[!]",          "[a-z0-9]",   "[a--]",     "[[:alpha:]]", "[[:nosuch:]]", "[é-ü]",
      "[a\\]]",       "[[]",        "]",         "[ ]",         "a[[:digit:]]b",
  };
  for (const char* p : accepted) EXPECT_TRUE(CheckGlobSyntax(p).has_value()) << p;
  const char* rejected[] = {
      "a\\",     // backslash last
      "[abc",    // never closed
      "[",       "a[[:alpha:]", "[\\",
      "[]",      // empty
      "[]a]",    "[^]a]",  "[-a]",   "[^-a]",
      "[a-]",    // range without its upper end
      "[a-c-e]", // a second "-" right after a range
      "[[:alpha:]-z]",
      "[\xff]",  // not UTF-8
      "[a-\xc3]",
  };
  for (const char* p : rejected) EXPECT_FALSE(CheckGlobSyntax(p).has_value()) << p;
}

TEST(WildcardPatternTest, CompileFailures) {
  // What the syntax check lets through but the matcher cannot compile.
  for (const char* p : {"[[:nosuch:]]", "[!]", "[[::]]", "[abc", "[\xff]"}) {
    EXPECT_FALSE(WildcardPattern::Compile(p).has_value()) << p;
  }
}

// An independent reference: the pattern is built from a token list, and
// matched by full dynamic programming over parts x components and tokens x
// characters (ASCII only).
struct RefToken {
  enum Kind { kLit, kAny, kStar, kClass } kind;
  char c = 0;
  std::string set = {};
  bool negate = false;
};
struct RefPart {
  bool globstar = false;
  std::vector<RefToken> tokens;
};

bool RefMatchPart(const RefPart& part, std::string_view s) {
  if (part.globstar) return true;
  const auto& t = part.tokens;
  // ok[i][j]: tokens[i..] match s[j..]
  std::vector<std::vector<char>> ok(t.size() + 1, std::vector<char>(s.size() + 1, 0));
  ok[t.size()][s.size()] = 1;
  for (size_t i = t.size(); i-- > 0;) {
    for (size_t j = s.size() + 1; j-- > 0;) {
      const RefToken& k = t[i];
      if (k.kind == RefToken::kStar) {
        ok[i][j] = ok[i + 1][j] || (j < s.size() && ok[i][j + 1]);
      } else if (j < s.size()) {
        bool one = k.kind == RefToken::kAny || (k.kind == RefToken::kLit && s[j] == k.c) ||
                   (k.kind == RefToken::kClass && ((k.set.find(s[j]) != std::string::npos) != k.negate));
        ok[i][j] = one && ok[i + 1][j + 1];
      }
    }
  }
  return ok[0][0];
}

bool RefMatch(const std::vector<RefPart>& parts, bool anchored, std::string_view path) {
  std::vector<std::string_view> comps;
  for (size_t start = 0;;) {
    size_t e = path.find('/', start);
    comps.push_back(path.substr(start, e == std::string_view::npos ? std::string_view::npos : e - start));
    if (e == std::string_view::npos) break;
    start = e + 1;
  }
  if (!anchored) return RefMatchPart(parts[0], comps.back());
  std::vector<std::vector<char>> ok(parts.size() + 1, std::vector<char>(comps.size() + 1, 0));
  ok[parts.size()][comps.size()] = 1;
  for (size_t i = parts.size(); i-- > 0;) {
    for (size_t j = comps.size() + 1; j-- > 0;) {
      if (parts[i].globstar) {
        ok[i][j] = ok[i + 1][j] || (j < comps.size() && ok[i][j + 1]);
      } else if (j < comps.size()) {
        ok[i][j] = RefMatchPart(parts[i], comps[j]) && ok[i + 1][j + 1];
      }
    }
  }
  return ok[0][0];
}

TEST(WildcardPatternTest, AgreesWithReferenceOnRandomInputs) {
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int matched = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<RefPart> parts;
    std::string text;
    const bool leading = pick(4) == 0;
    if (leading) text += '/';
    const int nparts = 1 + pick(4);
    for (int p = 0; p < nparts; ++p) {
      if (p) text += '/';
      RefPart part;
      if (pick(5) == 0) {
        part.globstar = true;
        text += "**";
      } else {
        const int ntok = 1 + pick(5);
        std::string ptext;
        for (int k = 0; k < ntok; ++k) {
          switch (pick(8)) {
            case 0: part.tokens.push_back({RefToken::kStar}); ptext += '*'; break;
            case 1: part.tokens.push_back({RefToken::kAny}); ptext += '?'; break;
            case 2: part.tokens.push_back({RefToken::kClass, 0, "ab", false}); ptext += "[ab]"; break;
            case 3: part.tokens.push_back({RefToken::kClass, 0, "a", true}); ptext += "[!a]"; break;
            case 4: part.tokens.push_back({RefToken::kLit, '*'}); ptext += "\\*"; break;
            default: {
              char c = "ab"[pick(2)];
              part.tokens.push_back({RefToken::kLit, c});
              ptext += c;
            }
          }
        }
        // A part of two or more stars alone is a globstar, generated above;
        // here it stands for one star.
        bool only_stars = true;
        for (const auto& t : part.tokens) only_stars &= t.kind == RefToken::kStar;
        if (only_stars) {
          part.tokens.resize(1);
          ptext = "*";
        }
        text += ptext;
      }
      parts.push_back(std::move(part));
    }
    const bool anchored = leading || nparts > 1;
    auto compiled = WildcardPattern::Compile(text);
    ASSERT_TRUE(compiled) << text;
    for (int q = 0; q < 25; ++q) {
      std::string path;
      const int depth = 1 + pick(4);
      for (int d = 0; d < depth; ++d) {
        if (d) path += '/';
        const int len = 1 + pick(4);
        for (int k = 0; k < len; ++k) path += "ab*"[pick(3)];
      }
      const bool want = RefMatch(parts, anchored, path);
      matched += want;
      ASSERT_EQ(compiled->Match(path), want) << text << " ~ " << path;
    }
  }
  EXPECT_GT(matched, 1000);  // the inputs exercise matches, not only misses
}

TEST(WildcardPatternTest, PathologicalInputsStayFast) {
  const auto start = std::chrono::steady_clock::now();
  // Within a component: k stars before a missing "b" make a backtracking
  // matcher try about n^k splits.
  std::string stars;
  for (int i = 0; i < 30; ++i) stars += "*a";
  stars += "*b";
  const std::string as(100000, 'a');
  EXPECT_FALSE(Matches(stars, as));
  EXPECT_TRUE(Matches(stars, as + "b"));
  EXPECT_FALSE(Matches("*?*?*?*?*?*?*?*?*?*?*?*?[b]", as));
  // Across components: globstars before a missing last part.
  std::string globs;
  for (int i = 0; i < 30; ++i) globs += "**/a/";
  globs += "**/b/*";
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "a/";
  EXPECT_FALSE(Matches(globs, deep + "a"));
  EXPECT_TRUE(Matches(globs, deep + "b/a"));
  // Both at once: every component tried against a starred part.
  std::string mixed;
  for (int i = 0; i < 20; ++i) mixed += "**/*a*a*a/";
  mixed += "**/b/*";
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += std::string(50, 'a') + "/";
  EXPECT_FALSE(Matches(mixed, wide + "c"));
  // Compiling: every "[:" in a class looks for the "]" that might end a
  // class name; searching afresh each time is quadratic.
  std::string classes = "[";
  for (int i = 0; i < 200000; ++i) classes += "[:x";
  classes += "]";
  EXPECT_TRUE(CheckGlobSyntax(classes).has_value());
  EXPECT_TRUE(Matches(classes, ":"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Backtracking would take hours on these inputs; the bound leaves room for
  // sanitizer builds on a loaded machine.
  EXPECT_LT(seconds, 3.0);
}

}  // namespace
}  // namespace tessary::domain
