// glob and grep on real fixture trees inside a shared folder.
#include "backend/cmd/tessary-node/search/search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "backend/cmd/tessary-node/files/fs_testing.h"
#include "backend/internal/domain/project_ignore.h"
#include "backend/pkg/utf8scan/utf8.h"
#include "backend/platform/attributes.h"
#include "backend/proto/proto_check.h"

#include <fstream>
#include <sstream>

namespace tessary::node {
namespace {

using testing::FilesTest;
using testing::Outcome;

class SearchTest : public FilesTest {
 protected:
  pb::GlobRequest GlobFor(std::initializer_list<std::string> pats, int limit = 0, std::string sub = "") {
    pb::GlobRequest r;
    r.set_root(s_ + sub);
    for (const auto& p : pats) r.add_patterns(p);
    r.set_limit(limit);
    return r;
  }
  pb::GrepRequest GrepFor(std::initializer_list<std::string> pats, std::string sub = "") {
    pb::GrepRequest r;
    r.set_root(s_ + sub);
    for (const auto& p : pats) r.add_patterns(p);
    r.mutable_budget()->set_max_files(1000);
    r.mutable_budget()->set_max_bytes(1 << 30);
    r.mutable_budget()->set_timeout_ms(60000);
    return r;
  }
  std::vector<std::string> Paths(const pb::GlobResponse& r) {
    std::vector<std::string> out;
    for (const auto& p : r.paths()) out.push_back(p.substr(s_.size()));
    return out;
  }
  std::vector<std::string> Hits(const pb::GrepResponse& r) {
    std::vector<std::string> out;
    for (const auto& m : r.matches()) out.push_back(m.path().substr(s_.size()) + ":" + std::to_string(m.line()) + ":" + m.text());
    return out;
  }
};

TEST_P(SearchTest, GlobOrderLimitsAndIgnores) {
  tree_.File("s/a.txt", "x").Dir("s/b").File("s/b/c.txt", "x").File("s/d.md", "x").File("s/B.txt", "x");
  tree_.Dir("s/node_modules").File("s/node_modules/n.txt", "x").Dir("s/deep/node_modules").File("s/deep/node_modules/m.txt");
  tree_.Link("s/link.txt", "a.txt");
  auto r = Glob(*files_, Context(), GlobFor({"*.txt"}));
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(Paths(*r), (std::vector<std::string>{"/B.txt", "/a.txt", "/b/c.txt"}));  // byte order, no links, no node_modules
  EXPECT_FALSE(r->more());

  r = Glob(*files_, Context(), GlobFor({"*.txt"}, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->paths_size(), 1);
  EXPECT_TRUE(r->more());
  r = Glob(*files_, Context(), GlobFor({"c.txt"}, 1));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->more());

  r = Glob(*files_, Context(), GlobFor({}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->paths_size(), 0);

  // A search rooted inside node_modules walks it.
  r = Glob(*files_, Context(), GlobFor({"*.txt"}, 0, "/node_modules"));
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(Paths(*r), (std::vector<std::string>{"/node_modules/n.txt"}));

  EXPECT_EQ(Outcome(Glob(*files_, Context(), GlobFor({"*.txt"}, 0, "/a.txt"))), "not_dir: not a folder");
  EXPECT_EQ(Outcome(Glob(*files_, Context(), GlobFor({"[[:nope:]]"}))), "bad_pattern: invalid glob pattern");
}

TEST_P(SearchTest, GitIgnoreLayering) {
  tree_.File("s/.gitignore", "*.log\n").File("s/x.log").Dir("s/sub").File("s/sub/.gitignore", "!keep.log\n");
  tree_.File("s/sub/keep.log").File("s/sub/drop.log").File("s/keep.log");
  tree_.Dir("s/.git").Dir("s/.git/info").File("s/.git/info/exclude", "*.tmp\n!*.keep\n");
  tree_.File("s/a.tmp").File("s/.gitignore2");
  auto r = Glob(*files_, Context(), GlobFor({"*"}));
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(Paths(*r), (std::vector<std::string>{"/.gitignore", "/.gitignore2", "/sub/.gitignore", "/sub/keep.log"}));
}

TEST_P(SearchTest, TessaryIgnoreRepairedOrTooLarge) {
  // Intact markers but edited header: repaired in memory, custom rules apply.
  std::string text = std::string(domain::DefaultProjectIgnore());
  text.replace(0, 1, "X");
  text += "secret.txt\n";
  tree_.File("s/.tessaryignore", text).File("s/secret.txt").File("s/open.txt");
  auto r = Glob(*files_, Context(), GlobFor({"*.txt"}));
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(Paths(*r), (std::vector<std::string>{"/open.txt"}));
  std::stringstream on_disk;
  on_disk << std::ifstream(At("s/.tessaryignore")).rdbuf();
  EXPECT_EQ(on_disk.str(), text);  // repaired in memory only
  // Over 1 MiB: not read at all, the defaults apply.
  tree_.File("s/.tessaryignore", std::string(domain::DefaultProjectIgnore()) + "secret.txt\n" + std::string(2 << 20, '#'));
  r = Glob(*files_, Context(), GlobFor({"*.txt"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(Paths(*r), (std::vector<std::string>{"/open.txt", "/secret.txt"}));
}

TEST_P(SearchTest, GrepMatchingRules) {
  tree_.File("s/a.txt", "a.b\naxb\r\nERROR here\n\nlast").File("s/b.txt", "nothing\nfoo bar\n");
  struct Case {
    std::vector<std::string> patterns;
    bool literal, ignore_case;
    std::vector<std::string> want;
  } cases[] = {
      {{"a.b"}, true, false, {"/a.txt:1:a.b"}},
      {{"a.b"}, false, false, {"/a.txt:1:a.b", "/a.txt:2:axb"}},
      {{"error"}, false, true, {"/a.txt:3:ERROR here"}},
      {{"axb$"}, false, false, {"/a.txt:2:axb"}},  // CR LF removed before matching
      {{"^last$", "foo"}, false, false, {"/a.txt:5:last", "/b.txt:2:foo bar"}},
      {{"b", "a"}, false, false, {"/a.txt:1:a.b", "/a.txt:2:axb", "/a.txt:5:last", "/b.txt:2:foo bar"}},  // once a line
      {{}, false, false,
       {"/a.txt:1:a.b", "/a.txt:2:axb", "/a.txt:3:ERROR here", "/a.txt:4:", "/a.txt:5:last", "/b.txt:1:nothing",
        "/b.txt:2:foo bar"}},
  };
  for (const auto& c : cases) {
    auto req = GrepFor({});
    for (const auto& p : c.patterns) req.add_patterns(p);
    req.set_literal(c.literal);
    req.set_ignore_case(c.ignore_case);
    auto r = Grep(*files_, Context(), req);
    ASSERT_TRUE(r) << Outcome(r);
    EXPECT_EQ(Hits(*r), c.want) << (c.patterns.empty() ? "<none>" : c.patterns[0]);
    EXPECT_TRUE(r->complete());
    EXPECT_EQ(r->scanned_files(), 2);
  }
  auto bad = GrepFor({"("});
  EXPECT_EQ(testing::CodeOfResult(Grep(*files_, Context(), bad)), "bad_pattern");
}

TEST_P(SearchTest, GrepSingleFileIgnoresRules) {
  tree_.File("s/.gitignore", "*.log\n").File("s/x.log", "hit\n");
  auto r = Grep(*files_, Context(), GrepFor({"hit"}, "/x.log"));
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(Hits(*r), (std::vector<std::string>{"/x.log:1:hit"}));
}

TEST_P(SearchTest, GrepBinaryUtf8AndGb18030) {
  std::string head_nul = "hit\n" + std::string(100, 'x') + '\0';
  std::string late_nul = "hit\n" + std::string(9000, 'x') + '\0' + "\n";
  // A UTF-8 head cut in the middle of a character at byte 8,192.
  std::string cut = std::string(8190, 'a') + "\xe4\xb8\xad" + "\nhit 中\n";
  // "中文" in GB18030 is D6 D0 CE C4; 0x81 0x30 0x81 0x30 is a four-byte
  // sequence (U+0080); 0xFF and a lone 0x81 at the end are undecodable.
  std::string gb = "\xd6\xd0\xce\xc4 hit\n\x81\x30\x81\x30 hit\n\xff hit \x81";
  tree_.File("s/bin1", head_nul).File("s/bin2", late_nul).File("s/cut.txt", cut).File("s/gb.txt", gb);
  auto r = Grep(*files_, Context(), GrepFor({"hit"}));
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(Hits(*r), (std::vector<std::string>{"/bin2:1:hit", "/cut.txt:2:hit 中", "/gb.txt:1:中文 hit",
                                                "/gb.txt:2:\xc2\x80 hit", "/gb.txt:3:\xef\xbf\xbd hit \xef\xbf\xbd"}));
  EXPECT_EQ(r->scanned_files(), 4);  // the binary file counts, without matches
}

TEST_P(SearchTest, GrepInvalidUtf8LineIsMadeValid) {
  tree_.File("s/a.txt", "clean\nbad \xff\xfe hit\n");
  auto r = Grep(*files_, Context(), GrepFor({"hit"}));
  ASSERT_TRUE(r) << Outcome(r);
  ASSERT_EQ(r->matches_size(), 1);
  EXPECT_EQ(r->matches(0).text(), "bad \xef\xbf\xbd\xef\xbf\xbd hit");
  EXPECT_TRUE(proto::Encode(*r));  // the reply encodes
}

TEST_P(SearchTest, GrepBudgets) {
  tree_.File("s/a.txt", "m\nm\nm\n").File("s/b.txt", "m\n");
  auto req = GrepFor({"m"});
  req.set_limit(2);
  auto r = Grep(*files_, Context(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->matches_size(), 2);
  EXPECT_TRUE(r->limit_reached());
  EXPECT_FALSE(r->complete());

  req = GrepFor({"m"});
  req.mutable_budget()->set_max_files(1);
  r = Grep(*files_, Context(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scanned_files(), 1);
  EXPECT_FALSE(r->complete());

  req = GrepFor({"m"});
  req.mutable_budget()->set_max_bytes(3);  // "m\nm" of a.txt, then nothing left for b.txt
  r = Grep(*files_, Context(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(Hits(*r), (std::vector<std::string>{"/a.txt:1:m", "/a.txt:2:m"}));
  EXPECT_FALSE(r->complete());

  req = GrepFor({"m"}, "/b.txt");
  req.mutable_budget()->set_max_files(1);
  r = Grep(*files_, Context(), req);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->complete());

  req = GrepFor({"m"});
  req.mutable_budget()->set_timeout_ms(0);  // the deadline is already behind
  r = Grep(*files_, Context(), req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->complete());
  EXPECT_EQ(r->scanned_files(), 0);
}

TEST_P(SearchTest, GrepSkipsPlaceholdersAndCountsAllSkipped) {
  for (int i = 0; i < 25; ++i) tree_.File("s/p" + std::to_string(100 + i), "m\n");
  tree_.File("s/real.txt", "m\n");
  SearchOptions opts;
  opts.attributes = [](const platform::Fd&, std::string_view name) -> std::uint32_t {
    return name.starts_with("p") ? platform::kAttributeRecallOnDataAccess : 0;
  };
  auto r = Grep(*files_, Context(), GrepFor({"m"}), opts);
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(r->skipped_files(), 25);
  ASSERT_EQ(r->skipped_size(), 20);
  EXPECT_EQ(r->skipped(0), s_ + "/p100");
  EXPECT_EQ(Hits(*r), (std::vector<std::string>{"/real.txt:1:m"}));
}

TEST_P(SearchTest, CancelledSearchFailsWithTheContextError) {
  for (int i = 0; i < 50; ++i) tree_.File("s/f" + std::to_string(i), "m\n");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = Grep(*files_, ctx, GrepFor({"m"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(Outcome(r), "os_error: context canceled");
}

// Skipping ahead with the multi-line expression must find exactly the lines
// that matching each line on its own finds, whatever the expression does
// with line ends.
TEST_P(SearchTest, PrefilterAgreesWithLineByLine) {
  std::mt19937 rng(11);
  const char alphabet[] = "ab xy\n\n\r";
  for (int file = 0; file < 40; ++file) {
    std::string text;
    size_t n = 50 + rng() % 3000;
    for (size_t i = 0; i < n; ++i) {
      char c = "ab xy\n\n\r"[rng() % (sizeof(alphabet) - 1)];
      text += c;
    }
    tree_.File("s/f.txt", text);
    for (const char* pat : {"a\\s+b", "[^x]+y", "^$", "b$", "^a", "x\\ny", "a|y b", "(?s)a.b"}) {
      RE2 re(pat), multi_re(std::string("(?m)") + pat);
      Prefilter multi(&multi_re);
      auto dir = platform::Root::Open(s_);
      ASSERT_TRUE(dir);
      std::vector<std::string> fast, slow;
      auto collect = [&](std::vector<std::string>& out, const Prefilter* pre) {
        auto n2 = GrepFile(dir->Descriptor(), "f.txt", 1 << 20, pre, [&](int64_t line, std::string_view t) {
          if (RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), re)) out.push_back(std::to_string(line));
          return true;
        });
        ASSERT_TRUE(n2);
      };
      collect(fast, &multi);
      collect(slow, nullptr);
      ASSERT_EQ(fast, slow) << pat << " file " << file;
    }
    for (const char* lit : {"a b", "y\r", "x"}) {
      RE2 re(RE2::QuoteMeta(lit));
      Prefilter fast_lit{std::string(lit)};
      auto dir = platform::Root::Open(s_);
      ASSERT_TRUE(dir);
      std::vector<std::string> fast, slow;
      for (auto* out : {&fast, &slow}) {
        auto n2 = GrepFile(dir->Descriptor(), "f.txt", 1 << 20, out == &fast ? &fast_lit : nullptr,
                           [&](int64_t line, std::string_view t) {
                             if (RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), re))
                               out->push_back(std::to_string(line));
                             return true;
                           });
        ASSERT_TRUE(n2);
      }
      ASSERT_EQ(fast, slow) << lit << " file " << file;
    }
  }
}

// Reading files on several threads gives the answer that reading them in
// turn gives, byte for byte, whichever budget ends it: files, bytes, the
// match limit, the reply's text, the time; with skipped files in between,
// ignore rules, binary and GB18030 files and files larger than a read.
TEST_P(SearchTest, ParallelGrepAnswersAsSequential) {
  std::mt19937 rng(25);
  auto text = [&](size_t lines) {
    std::string t;
    for (size_t i = 0; i < lines; ++i) {
      size_t len = rng() % 60;
      for (size_t k = 0; k < len; ++k) t += "abcdefgh x1 \t"[rng() % 13];
      if (rng() % 9 == 0) t += rng() % 2 ? "needle" : "neeedle";
      t += rng() % 17 == 0 ? "\r\n" : "\n";
    }
    return t;
  };
  tree_.File("s/.gitignore", "*.log\nignored/\n");
  for (int d = 0; d < 5; ++d)
    for (int e = 0; e < 3; ++e)
      for (int f = 0; f < 10; ++f) {
        const std::string dir = "s/d" + std::to_string(d) + "/e" + std::to_string(e) + "/";
        tree_.File(dir + "f" + std::to_string(f) + ".txt", text(f == 3 ? 4000 : 5 + rng() % 40));
        if (f % 4 == 0) tree_.File(dir + "p" + std::to_string(f), "needle\n");  // a placeholder: skipped
      }
  tree_.File("s/d1/e1/x.log", "needle\n").File("s/ignored/a.txt", "needle\n");
  tree_.File("s/d2/.gitignore", "e2/\n").File("s/d2/e1/flip.txt", "needle\n");
  tree_.File("s/d3/bin", "needle\n" + std::string(10, '\0')).File("s/d3/gb.txt", "\xd6\xd0 needle\n\xff needle\n");

  std::atomic<bool> late{false};
  SearchOptions opts;
  opts.attributes = [&](const platform::Fd&, std::string_view name) -> std::uint32_t {
    if (name == "flip.txt") late = true;  // the time runs out once the walk is here
    return name.starts_with("p") ? platform::kAttributeRecallOnDataAccess : 0;
  };
  opts.now = [&] {
    return late ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::time_point{};
  };
  struct Case {
    const char* name;
    int64_t max_files = 100000, max_bytes = int64_t(1) << 40;
    int limit = 0;
    size_t max_text = kMaxGrepReplyText;
    bool timed = false;
  } cases[] = {
      {"whole"},
      {"files 1", 1},
      {"files 40", 40},
      {"files 120", 120},
      {"bytes 1", 100000, 1},
      {"bytes 3000", 100000, 3000},
      {"bytes 60000", 100000, 60000},
      {"bytes 150000", 100000, 150000},
      {"limit 1", 100000, int64_t(1) << 40, 1},
      {"limit 60", 100000, int64_t(1) << 40, 60},
      {"text 300", 100000, int64_t(1) << 40, 0, 300},
      {"text 20000", 100000, int64_t(1) << 40, 0, 20000},
      {"time", 100000, int64_t(1) << 40, 0, kMaxGrepReplyText, true},
  };
  for (const auto& pats : std::vector<std::pair<std::string, bool>>{{"needle", true}, {"ne+dle|x1 a", false}}) {
    for (const auto& c : cases) {
      auto req = GrepFor({pats.first});
      req.set_literal(pats.second);
      req.set_limit(c.limit);
      req.mutable_budget()->set_max_files(c.max_files);
      req.mutable_budget()->set_max_bytes(c.max_bytes);
      auto run = [&](int threads, size_t window) {
        late = false;
        SearchOptions o = opts;
        o.threads = threads;
        o.window = window;
        o.max_reply_text = c.max_text;
        if (!c.timed) o.now = nullptr;
        auto r = Grep(*files_, Context(), req, o);
        EXPECT_TRUE(r) << Outcome(r);
        return r ? *r : pb::GrepResponse();
      };
      const pb::GrepResponse one = run(1, kGrepWindow);
      const std::string label = pats.first + ", " + c.name;
      EXPECT_EQ(one.complete(), std::string(c.name) == "whole") << label;
      if (std::string(c.name) == "whole") {
        EXPECT_GT(one.matches_size(), 100) << label;
        // 150 text files but the ten of d2/e2, flip.txt, bin, gb.txt and the two ignore files
        EXPECT_EQ(one.scanned_files(), 145) << label;
        EXPECT_EQ(one.skipped_files(), 42) << label;  // the placeholders outside d2/e2
      }
      for (auto [threads, window] : {std::pair<int, size_t>{4, 3}, {8, kGrepWindow}, {3, 1}}) {
        const pb::GrepResponse many = run(threads, window);
        EXPECT_EQ(many.SerializeAsString(), one.SerializeAsString())
            << label << ", " << threads << " threads: " << many.ShortDebugString().substr(0, 400) << "\n vs "
            << one.ShortDebugString().substr(0, 400);
      }
    }
  }
}

// The literal finder finds what a plain search finds, at every offset,
// near the ends of the text and with needles longer than a vector step.
TEST(LiteralFinder, AgreesWithPlainFind) {
  std::mt19937 rng(7);
  for (const std::string& needle : std::vector<std::string>{"ab", "needle", "a", "EXIT_SUCCESS", std::string(40, 'b') + "a", "\xe4\xb8\xad"}) {
    LiteralFinder finder(needle);
    for (int round = 0; round < 300; ++round) {
      std::string hay(rng() % 150, 'x');
      for (auto& c : hay) c = "abn\xe4\xb8"[rng() % 5];
      for (int k = rng() % 3; k > 0; --k) hay.insert(rng() % (hay.size() + 1), needle);
      for (size_t from = 0; from <= hay.size() + 1; from += 1 + rng() % 7)
        ASSERT_EQ(finder.Find(hay, from), std::string_view(hay).find(needle, from)) << needle << " in " << hay << " from " << from;
    }
  }
}

TEST(TrimPartialRune, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "abc"},
      {"ab\xe4\xb8", "ab"},           // incomplete 3-byte sequence
      {"ab\xe4", "ab"},
      {"ab\xe4\xb8\xad", "ab\xe4\xb8\xad"},
      {"ab\xf0\x9f\x98", "ab"},       // incomplete 4-byte sequence
      {"ab\xe0\x80", "ab\xe0\x80"},   // invalid second byte: unchanged
      {"ab\x80\x80\x80\x80", "ab\x80\x80\x80\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimPartialRune(c.in), c.want);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, SearchTest,
                         ::testing::Values(platform::Resolver::kKernel, platform::Resolver::kUser),
                         testing::ResolverName);

}  // namespace
}  // namespace tessary::node
