// Fuzzes the ignore rules with input shaped like an untrusted .gitignore:
// nothing may crash or hang, and the rule index must give exactly what a
// plain last-match pass over every rule gives.
//
// Input: ignore-file lines; the lines after a line "--" are the paths asked
// (a path ending in "/" is asked as a folder).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/domain/project_ignore.h"
#include "backend/internal/domain/wildmatch.h"
#include "backend/pkg/fuzzseed/fuzzseed.h"

using namespace tessary::domain;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessary::fuzzseed::WriteIfAsked({
      "*.log\n!keep.log\nbuild/\n--\na.log\nkeep.log\nsrc/build/\n",
      "**/a/**/b\n/x/*.c\n[a-c]?[!d]\n--\na/b\nq/a/r/b\nx/y.c\nbzz\n",
      "[[:alpha:]]*\n\\#x\n\\!y\na\\ b\nd\\e\n--\nQ1\n#x\n!y\na b\nd/e\n",
      std::string(DefaultProjectIgnore()) + "x/**\n--\nnode_modules/\nx/y\n.git\n",
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t sep = in.find("\n--\n");
  const std::string_view rules_text = in.substr(0, sep);
  const std::string_view paths_text = sep == std::string_view::npos ? std::string_view() : in.substr(sep + 4);

  std::vector<std::string_view> paths;
  for (size_t start = 0; start < paths_text.size();) {
    size_t lf = paths_text.find('\n', start);
    if (lf == std::string_view::npos) lf = paths_text.size();
    paths.push_back(paths_text.substr(start, lf - start));
    start = lf + 1;
  }

  const IgnoreFile file = ParseIgnoreFile(rules_text);
  for (std::string_view p : paths) {
    const bool folder = p.ends_with('/');
    if (folder) p.remove_suffix(1);
    IgnoreMatch want;
    for (const auto& r : file.rules.Rules())
      if ((folder || !r.directory) && r.pattern.Match(p)) want = {!r.include, r.text};
    const IgnoreMatch got = MatchProjectIgnoreRules(file.rules, p, folder);
    if (got.ignored != want.ignored || got.text != want.text) std::abort();
  }

  // Each line as a bare pattern too.
  for (size_t start = 0; start <= rules_text.size();) {
    size_t lf = rules_text.find('\n', start);
    if (lf == std::string_view::npos) lf = rules_text.size();
    const std::string_view line = rules_text.substr(start, lf - start);
    (void)CheckGlobSyntax(line);
    if (auto p = WildcardPattern::Compile(line)) {
      for (std::string_view path : paths) (void)p->Match(path);
    }
    start = lf + 1;
  }

  ProjectIgnorePolicy policy = ResolveProjectIgnore(in);
  for (std::string_view p : paths) (void)policy.IgnoredEntry(p, false);
  return 0;
}
