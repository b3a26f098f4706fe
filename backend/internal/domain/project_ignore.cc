// Project ignore rules: the fixed texts, the line compiler, the strict and
// lenient readers, and the indexed rule matcher.
#include "backend/internal/domain/project_ignore.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "backend/internal/domain/errors.h"
#include "backend/pkg/utf8scan/utf8.h"

namespace tessary::domain {

namespace {

// The protected block: ten header lines, the BEGIN marker, nine sections of
// rules and the END marker, every line ended by one LF.
constexpr char kProtectedBlock[] =
    "# Tessary project ignore rules (independent of .gitignore).\n"
    "# Preserve everything through END TESSARY DEFAULTS; do not delete or rename this file.\n"
    "# Users and AI may edit, remove or extend ALL rules after that marker.\n"
    "# Rules affect automatic tracking of new workspace files, not local operations.\n"
    "# Already tracked files and explicit uploads/project-tool creation take priority.\n"
    "# Use one pattern per line: *.log, /output/, cache/, or !important.log.\n"
    "# Later custom rules win. ! cannot override protected rules or an excluded parent.\n"
    "# Ignoring files does not delete them; ignored files are not guaranteed to be restored.\n"
    "# Keep this file valid UTF-8 without NUL characters, at most 64 KiB.\n"
    "#\n"
    "# BEGIN TESSARY DEFAULTS\n"
    "# Version-control metadata\n"
    ".git\n"
    ".hg/\n"
    ".svn/\n"
    ".bzr/\n"
    "\n"
    "# JavaScript dependencies and tool caches\n"
    "node_modules/\n"
    ".npm/\n"
    ".pnpm-store/\n"
    "**/.yarn/cache/\n"
    "**/.yarn/unplugged/\n"
    ".eslintcache\n"
    ".stylelintcache\n"
    ".prettiercache\n"
    ".parcel-cache/\n"
    ".turbo/\n"
    ".vite/\n"
    ".rpt2_cache/\n"
    "**/.next/cache/\n"
    ".nuxt/\n"
    ".svelte-kit/\n"
    ".astro/\n"
    "**/.angular/cache/\n"
    "**/.nx/cache/\n"
    "**/.nx/workspace-data/\n"
    "**/.vitepress/cache/\n"
    "**/.vuepress/.cache/\n"
    "**/.vuepress/.temp/\n"
    "\n"
    "# Python environments, bytecode and tool caches\n"
    "__pycache__/\n"
    "__pypackages__/\n"
    ".pytest_cache/\n"
    ".mypy_cache/\n"
    ".ruff_cache/\n"
    ".pytype/\n"
    ".dmypy.json\n"
    ".venv/\n"
    ".tox/\n"
    ".nox/\n"
    "\n"
    "# Other package-manager and compiler caches\n"
    ".gradle/\n"
    "**/.m2/repository/\n"
    "**/.cargo/registry/\n"
    "**/.cargo/git/\n"
    ".dart_tool/\n"
    ".pub-cache/\n"
    ".sass-cache/\n"
    "**/.bundle/cache/\n"
    "\n"
    "# Infrastructure-tool download caches\n"
    "**/.terraform/providers/\n"
    "**/.terraform/modules/\n"
    "**/.aws-sam/cache/\n"
    "\n"
    "# Decompiler, unpacker and bytecode output: always regenerable from its input\n"
    "**/jadx_out/\n"
    "**/jadx-out/\n"
    "**/jadx_output/\n"
    "**/apktool_out/\n"
    "**/smali_out/\n"
    "*.dex\n"
    "*.odex\n"
    "*.vdex\n"
    "*.class\n"
    "*.pyc\n"
    "*.pyo\n"
    "\n"
    "# Compiled object files and build-system side tables\n"
    "*.o\n"
    "*.obj\n"
    "CMakeFiles/\n"
    "CMakeCache.txt\n"
    "**/cmake-build-*/\n"
    "\n"
    "# Operating-system metadata\n"
    ".DS_Store\n"
    "Thumbs.db\n"
    "ehthumbs.db\n"
    "Desktop.ini\n"
    "desktop.ini\n"
    "\n"
    "# Editor and office lock, owner and swap files\n"
    ".~lock.*#\n"
    "~$*\n"
    ".*.sw[a-p]\n"
    ".#*\n"
    "# END TESSARY DEFAULTS\n";

// The editable default rules that follow the block in a new file.
constexpr char kEditableDefaults[] =
    "\n"
    "# Editable project rules: enabled by default, but not mandatory.\n"
    "# Remove a rule to keep its outputs in the project (or append !dist/ for dist/).\n"
    "# Already tracked files remain tracked. These directory rules also match subprojects.\n"
    "dist/\n"
    ".next/\n"
    ".output/\n"
    "coverage/\n"
    ".nyc_output/\n"
    "playwright-report/\n"
    "test-results/\n"
    ".ipynb_checkpoints/\n"
    ".hypothesis/\n"
    "*.tsbuildinfo\n"
    "build/\n"
    "out/\n"
    "target/\n"
    "obj/\n"
    "bin/\n"
    ".idea/\n"
    ".cxx/\n"
    "\n"
    "# Optional examples, disabled until you remove the leading #:\n"
    "# vendor/\n"
    "# .cache/\n"
    "# cache/\n"
    "# tmp/\n"
    "# temp/\n"
    "# logs/\n"
    "# *.log\n"
    "# *.tmp\n"
    "# Do not exclude source, assets, uploads, datasets, lockfiles or config indiscriminately.\n";

constexpr std::string_view kBlock(kProtectedBlock, sizeof(kProtectedBlock) - 1);
constexpr std::string_view kEditable(kEditableDefaults, sizeof(kEditableDefaults) - 1);
static_assert(kBlock.size() == 2042);
static_assert(kEditable.size() == 622);
static_assert(kBlock.starts_with("# Tessary project ignore rules"));
static_assert(kBlock.ends_with(kIgnoreEndMarker));

constexpr size_t npos = std::string_view::npos;

// Every CR LF pair read as LF.
std::string NormalizeLineEnds(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    out += data[i];
  }
  return out;
}

bool AcceptableText(std::string_view data) {
  return data.size() <= kMaxProjectIgnoreBytes && data.find('\0') == npos && utf8scan::Valid(data);
}

Error ProtectedBlockChanged() {
  return Error::Wrapping(InvalidInput().Text() + ": " + ProjectIgnoreProtected().Text(),
                         {InvalidInput(), ProjectIgnoreProtected()});
}

// Calls `fn` with each line of `text` cut at LF, the line after the last
// LF included; stops when `fn` returns false.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (!fn(text.substr(start, lf == npos ? npos : lf - start))) return;
    if (lf == npos) return;
    start = lf + 1;
  }
}

// The block and everything after the END marker line, or InvalidInput when
// the markers do not allow a repair. The result is not yet parsed.
Result<std::string> RebuildAroundMarkers(std::string_view data) {
  if (!AcceptableText(data)) return Fail(InvalidInput());
  const std::string text = NormalizeLineEnds(data);
  const std::string_view t = text;
  const size_t begin = t.find(kIgnoreBeginMarker);
  const size_t end = t.find(kIgnoreEndMarker);
  const bool once = begin != npos && end != npos && t.find(kIgnoreBeginMarker, begin + 1) == npos &&
                    t.find(kIgnoreEndMarker, end + 1) == npos;
  if (!once || end < begin + kIgnoreBeginMarker.size() || (begin > 0 && t[begin - 1] != '\n') ||
      t[end - 1] != '\n')
    return Fail(InvalidInput());
  std::string out(kBlock);
  out += t.substr(end + kIgnoreEndMarker.size());
  return out;
}

[[noreturn]] void FatalAtStart(const char* what, const Error& e) {
  std::fprintf(stderr, "tessary: %s: %s\n", what, e.Text().c_str());
  std::abort();
}

}  // namespace

// Rules are indexed by the last part of their pattern. A plain name, a
// "name*" prefix and a "*name" suffix go into byte tries that one walk over
// the path's last component (forwards for names and prefixes, backwards for
// suffixes) searches completely, with no hashing. An entry matches whenever
// its key does, unless `verify` says the whole path must still be matched
// (an anchored rule). Everything else is scanned. Every list of rule numbers
// is in descending order, so the first eligible hit in a list is that
// list's last matching rule.
namespace {

struct IndexEntry {
  uint32_t rule;
  bool verify;
};

class KeyTrie {
 public:
  // `whole`: the key must be the entire name, else a prefix (or suffix) of it.
  void Add(std::string_view key, IndexEntry e, bool whole) {
    uint32_t n = 0;
    for (unsigned char c : key) {
      auto [it, fresh] = build_[n].kids.try_emplace(c, static_cast<uint32_t>(build_.size()));
      if (fresh) build_.emplace_back();
      n = it->second;
    }
    (whole ? build_[n].whole : build_[n].affix).push_back(e);
  }

  // Flattens the trie; Add may not be called afterwards.
  void Finish() {
    for (auto& b : build_) {
      Node node;
      node.edges = static_cast<uint32_t>(edges_.size());
      for (auto [c, kid] : b.kids) edges_.push_back({c, kid});
      node.edges_end = static_cast<uint32_t>(edges_.size());
      auto append = [&](std::vector<IndexEntry>& list, uint32_t* begin, uint32_t* end) {
        std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.rule > b.rule; });
        *begin = static_cast<uint32_t>(entries_.size());
        entries_.insert(entries_.end(), list.begin(), list.end());
        *end = static_cast<uint32_t>(entries_.size());
      };
      append(b.affix, &node.affix, &node.affix_end);
      append(b.whole, &node.whole, &node.whole_end);
      nodes_.push_back(node);
    }
    for (uint32_t e = nodes_[0].edges; e < nodes_[0].edges_end; ++e) root_[edges_[e].c] = edges_[e].kid;
    build_.clear();
    build_.shrink_to_fit();
  }

  // Calls `fn` with every entry list whose key the name holds: the affix
  // lists along the walk and, when the walk uses up the name, the whole list
  // at its end.
  template <bool kReverse, class Fn>
  void Walk(std::string_view name, Fn&& fn) const {
    const size_t len = name.size();
    uint32_t n = 0;
    for (size_t i = 0; i < len; ++i) {
      const auto c = static_cast<unsigned char>(name[kReverse ? len - 1 - i : i]);
      uint32_t next = 0;
      if (n == 0) {
        next = root_[c];
      } else {
        for (uint32_t e = nodes_[n].edges; e < nodes_[n].edges_end; ++e) {
          if (edges_[e].c == c) {
            next = edges_[e].kid;
            break;
          }
        }
      }
      if (next == 0) return;
      n = next;
      const Node& node = nodes_[n];
      if (node.affix != node.affix_end) fn(entries_.data() + node.affix, entries_.data() + node.affix_end);
    }
    const Node& node = nodes_[n];
    if (node.whole != node.whole_end) fn(entries_.data() + node.whole, entries_.data() + node.whole_end);
  }

 private:
  struct BuildNode {
    std::map<unsigned char, uint32_t> kids;
    std::vector<IndexEntry> affix, whole;
  };
  struct Node {
    uint32_t edges = 0, edges_end = 0;
    uint32_t affix = 0, affix_end = 0;
    uint32_t whole = 0, whole_end = 0;
  };
  struct Edge {
    unsigned char c;
    uint32_t kid;
  };
  std::vector<BuildNode> build_ = std::vector<BuildNode>(1);
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<IndexEntry> entries_;
  std::array<uint32_t, 256> root_{};  // 0: no edge (nothing leads back to the root)
};

}  // namespace

struct IgnoreRuleList::Index {
  std::vector<ProjectIgnoreRule> rules;
  KeyTrie forward;   // names and prefixes
  KeyTrie backward;  // suffixes, keys reversed
  std::vector<uint32_t> scan;

  explicit Index(std::vector<ProjectIgnoreRule> r) : rules(std::move(r)) {
    using Shape = WildcardPattern::Shape;
    for (uint32_t i = static_cast<uint32_t>(rules.size()); i-- > 0;) {
      const WildcardPattern& p = rules[i].pattern;
      const IndexEntry e{i, p.Anchored()};
      const std::string_view key = p.NameLiteral();
      switch (p.NameShape()) {
        case Shape::kLiteral: forward.Add(key, e, true); break;
        case Shape::kPrefix: forward.Add(key, e, false); break;
        case Shape::kSuffix: backward.Add(std::string(key.rbegin(), key.rend()), e, false); break;
        default: scan.push_back(i);
      }
    }
    forward.Finish();
    backward.Finish();
  }
};

IgnoreRuleList::IgnoreRuleList() : IgnoreRuleList(std::vector<ProjectIgnoreRule>{}) {}

IgnoreRuleList::IgnoreRuleList(std::vector<ProjectIgnoreRule> rules)
    : index_(std::make_shared<const Index>(std::move(rules))) {}

std::span<const ProjectIgnoreRule> IgnoreRuleList::Rules() const { return index_->rules; }

IgnoreMatch MatchProjectIgnoreRules(const IgnoreRuleList& list, std::string_view path, bool folder) {
  const IgnoreRuleList::Index& x = *list.index_;
  if (x.rules.empty()) return {};
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == npos ? path : path.substr(slash + 1);
  int64_t best = -1;
  auto consider = [&](const IndexEntry* e, const IndexEntry* end) {
    for (; e != end; ++e) {
      if (static_cast<int64_t>(e->rule) <= best) return;
      const ProjectIgnoreRule& r = x.rules[e->rule];
      if ((r.directory && !folder) || (e->verify && !r.pattern.Match(path))) continue;
      best = e->rule;
      return;
    }
  };
  x.forward.Walk<false>(name, consider);
  x.backward.Walk<true>(name, consider);
  for (uint32_t i : x.scan) {
    if (static_cast<int64_t>(i) <= best) break;
    const ProjectIgnoreRule& r = x.rules[i];
    if ((folder || !r.directory) && r.pattern.Match(path)) {
      best = i;
      break;
    }
  }
  if (best < 0) return {};
  const ProjectIgnoreRule& rule = x.rules[static_cast<size_t>(best)];
  return {!rule.include, rule.text};
}

bool ProjectIgnorePolicy::IgnoredEntry(std::string_view path, bool folder) const {
  if (path == kProjectIgnoreFileName) return false;
  if (MatchProjectIgnoreRules(ProtectedIgnoreRules(), path, folder).ignored) return true;
  return MatchProjectIgnoreRules(custom, path, folder).ignored;
}

Result<std::optional<ProjectIgnoreRule>> CompileProjectIgnoreLine(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // An unescaped trailing space goes; a final backslash-space pair stays.
  while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\'))
    line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;

  ProjectIgnoreRule rule;
  rule.text = std::string(line);
  std::string_view body = line;
  if (body.front() == '!') {
    rule.include = true;
    body.remove_prefix(1);
  } else if (body.starts_with("\\!") || body.starts_with("\\#")) {
    body.remove_prefix(1);
  }
  if (body.empty()) return Fail(Error::Wrap(InvalidInput(), kErrEmptyNegation));
  if (body.back() == '/') {
    rule.directory = true;
    body.remove_suffix(1);
  }
  // An escaped space becomes a class so that the matcher keeps it a space.
  std::string pattern;
  pattern.reserve(body.size() + 8);
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == ' ') {
      pattern += "[ ]";
      ++i;
    } else {
      pattern += body[i];
    }
  }
  if (auto ok = CheckGlobSyntax(pattern); !ok) return Fail(Error::Wrap(InvalidInput(), ok.error().Text()));
  // "dir/**" matches everything below dir, but not dir itself.
  if (pattern.ends_with("/**")) pattern += "/*";
  auto compiled = WildcardPattern::Compile(pattern);
  if (!compiled) return Fail(Error::Wrap(InvalidInput(), kErrPatternSyntax));
  rule.pattern = std::move(*compiled);
  return rule;
}

Result<IgnoreRuleList> CompileProjectIgnoreRules(std::string_view text) {
  std::vector<ProjectIgnoreRule> rules;
  std::optional<Error> failure;
  ForEachLine(text, [&](std::string_view line) {
    auto r = CompileProjectIgnoreLine(line);
    if (!r) {
      failure = r.error();
      return false;
    }
    if (*r) rules.push_back(std::move(**r));
    return true;
  });
  if (failure) return Fail(*failure);
  return IgnoreRuleList(std::move(rules));
}

IgnoreFile ParseIgnoreFile(std::string_view data) {
  std::vector<ProjectIgnoreRule> rules;
  ForEachLine(data, [&](std::string_view line) {
    if (auto r = CompileProjectIgnoreLine(line); r && *r) rules.push_back(std::move(**r));
    return true;
  });
  return IgnoreFile{IgnoreRuleList(std::move(rules))};
}

Result<ProjectIgnorePolicy> ParseProjectIgnore(std::string_view data) {
  if (!AcceptableText(data)) return Fail(Error::Wrap(InvalidInput(), kErrIgnoreFileFormat));
  const std::string text = NormalizeLineEnds(data);
  if (!std::string_view(text).starts_with(kBlock)) return Fail(ProtectedBlockChanged());
  auto custom = CompileProjectIgnoreRules(std::string_view(text).substr(kBlock.size()));
  if (!custom) return Fail(custom.error());
  return ProjectIgnorePolicy{std::move(*custom)};
}

Result<std::string> RepairProjectIgnore(std::string_view data) {
  auto rebuilt = RebuildAroundMarkers(data);
  if (!rebuilt) return rebuilt;
  if (auto parsed = ParseProjectIgnore(*rebuilt); !parsed) return Fail(parsed.error());
  return rebuilt;
}

ProjectIgnorePolicy ResolveProjectIgnore(std::string_view data) {
  if (auto parsed = ParseProjectIgnore(data)) return std::move(*parsed);
  if (auto rebuilt = RebuildAroundMarkers(data)) {
    if (auto parsed = ParseProjectIgnore(*rebuilt)) return std::move(*parsed);
  }
  return ProjectIgnorePolicy{DefaultIgnorePolicy().custom};
}

std::string_view ProtectedIgnoreBlock() { return kBlock; }

std::string_view DefaultProjectIgnore() {
  static const std::string text = std::string(kBlock) + std::string(kEditable);
  return text;
}

const IgnoreRuleList& ProtectedIgnoreRules() {
  static const IgnoreRuleList rules = [] {
    auto r = CompileProjectIgnoreRules(kBlock);
    if (!r) FatalAtStart("protected ignore rules", r.error());
    return std::move(*r);
  }();
  return rules;
}

const ProjectIgnorePolicy& DefaultIgnorePolicy() {
  static const ProjectIgnorePolicy policy = [] {
    auto r = CompileProjectIgnoreRules(DefaultProjectIgnore().substr(kBlock.size()));
    if (!r) FatalAtStart("default ignore rules", r.error());
    return ProjectIgnorePolicy{std::move(*r)};
  }();
  return policy;
}

namespace {
// Built when the program starts, so that a broken default stops it there and
// the first walk pays nothing.
[[maybe_unused]] const bool kIgnoreDefaultsBuilt = (ProtectedIgnoreRules(), DefaultIgnorePolicy(), true);
}  // namespace

}  // namespace tessary::domain
