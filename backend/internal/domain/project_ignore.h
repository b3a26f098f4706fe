// Project ignore rules: the `.tessaryignore` file (a fixed protected block,
// then the user's own gitignore-style rules), its strict parse, repair and
// never-failing resolution into a ProjectIgnorePolicy, and the lenient
// reading of `.gitignore` and `info/exclude` texts into an IgnoreFile.
//
// Everything here is pure: nothing touches the disk. Compiled rules are
// immutable and may be shared between threads; matching allocates nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/domain/wildmatch.h"
#include "backend/pkg/errors/errors.h"

namespace tessary::domain {

// The protected block's texts, the file's name and its size limit.
inline constexpr std::string_view kProjectIgnoreFileName = ".tessaryignore";
inline constexpr size_t kMaxProjectIgnoreBytes = 65536;
inline constexpr std::string_view kIgnoreBeginMarker = "# BEGIN TESSARY DEFAULTS\n";
inline constexpr std::string_view kIgnoreEndMarker = "# END TESSARY DEFAULTS\n";
inline constexpr std::string_view kErrIgnoreFileFormat = "规则文件必须是至多 64 KiB 的 UTF-8 文本";
inline constexpr std::string_view kErrEmptyNegation = "空的反选模式";
inline constexpr std::string_view kErrPatternSyntax = "路径模式语法错误";

// One compiled rule.
struct ProjectIgnoreRule {
  WildcardPattern pattern;
  std::string text;        // the trimmed source line, "!" included
  bool include = false;    // a re-including "!" rule
  bool directory = false;  // folder-only: the line ended in "/"
};

// The verdict on one path: whether it is ignored and the text of the rule
// that decided (empty when no rule matched; it stays valid as long as the
// rule list it came from).
struct IgnoreMatch {
  bool ignored = false;
  std::string_view text;
};

// An ordered, immutable list of rules with an index over their last parts,
// so a path is checked against the few rules that can match it rather than
// all of them. Copies share the rules.
class IgnoreRuleList {
 public:
  IgnoreRuleList();
  explicit IgnoreRuleList(std::vector<ProjectIgnoreRule> rules);

  std::span<const ProjectIgnoreRule> Rules() const;
  size_t size() const { return Rules().size(); }
  bool empty() const { return Rules().empty(); }
  const ProjectIgnoreRule& operator[](size_t i) const { return Rules()[i]; }

 private:
  friend IgnoreMatch MatchProjectIgnoreRules(const IgnoreRuleList&, std::string_view, bool);
  struct Index;
  std::shared_ptr<const Index> index_;
};

// The last rule whose pattern matches `path` decides (folder-only rules take
// part only when `folder`); a "!" rule re-includes what earlier rules of the
// same list ignored.
IgnoreMatch MatchProjectIgnoreRules(const IgnoreRuleList& rules, std::string_view path, bool folder);

// A compiled `.tessaryignore`: the custom rules after the protected block.
// The protected rules are shared by every policy and always decide first.
struct ProjectIgnorePolicy {
  IgnoreRuleList custom;

  // Whether the entry at `path` (relative to the top of the governed folder,
  // "/"-separated) is to be left out. The ignore file itself, at the top,
  // never is.
  bool IgnoredEntry(std::string_view path, bool folder) const;
};

// A compiled `.gitignore` or `info/exclude` text.
struct IgnoreFile {
  IgnoreRuleList rules;
};

// Package state, built once at start.
std::string_view ProtectedIgnoreBlock();  // 2,042 bytes
std::string_view DefaultProjectIgnore();  // the block and the 622 bytes of editable defaults
const IgnoreRuleList& ProtectedIgnoreRules();
const ProjectIgnorePolicy& DefaultIgnorePolicy();

// Strict: the data must begin with the protected block and every custom
// rule must compile. Errors wrap InvalidInput (and ProjectIgnoreProtected
// when the block is not there).
Result<ProjectIgnorePolicy> ParseProjectIgnore(std::string_view data);

// Rebuilds a damaged file around its BEGIN and END markers: the current
// protected block, then everything after the END marker line. Fails with
// InvalidInput itself when the markers are missing, repeated, out of order
// or not at a line start, or with the parse error of the rebuilt text.
Result<std::string> RepairProjectIgnore(std::string_view data);

// Parse, else repair and parse, else the editable default rules.
ProjectIgnorePolicy ResolveProjectIgnore(std::string_view data);

// One line without its LF: a rule, nothing (a blank or comment line), or an
// error wrapping InvalidInput.
Result<std::optional<ProjectIgnoreRule>> CompileProjectIgnoreLine(std::string_view line);

// Every line of `text`, stopping at the first error.
Result<IgnoreRuleList> CompileProjectIgnoreRules(std::string_view text);

// Every line that compiles; bad lines are dropped. Never fails.
IgnoreFile ParseIgnoreFile(std::string_view data);

}  // namespace tessary::domain
