// Containment of paths within folders, and wildcard expansion.
#include "backend/cmd/tessary-node/files/contained.h"

#include <fnmatch.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "backend/cmd/tessary-node/files/fs.h"
#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/platform/host.h"

namespace tessary::node {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string NativeJoin(std::string_view a, std::string_view b) { return SlashJoin(a, b); }

}  // namespace

std::optional<std::string> ResolvedPath(std::string_view native) {
  std::string p(native);
  std::unique_ptr<char, decltype(&::free)> r(::realpath(p.c_str(), nullptr), &::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

std::optional<std::vector<std::string>> Expand(std::string_view native, std::int64_t& budget) {
  std::vector<std::string> candidates{"/"};
  size_t i = 0;
  while (i <= native.size()) {
    size_t j = native.find('/', i);
    if (j == std::string_view::npos) j = native.size();
    std::string_view seg = native.substr(i, j - i);
    i = j + 1;
    if (seg.empty()) continue;
    if (seg.find_first_of("*?[") == std::string_view::npos) {
      for (auto& c : candidates) c = NativeJoin(c, seg);
      continue;
    }
    std::string pattern = Lower(seg);
    if (size_t b = seg.find('['); b != std::string_view::npos) pattern = Lower(seg.substr(0, b)) + "*";
    std::vector<std::string> next;
    for (const auto& c : candidates) {
      next.push_back(NativeJoin(c, seg));
      std::vector<std::string> names;
      if (auto dir = platform::Root::Open(c)) {
        if (auto list = platform::ListFd(dir->Descriptor()))
          for (auto& e : *list) names.push_back(std::move(e.name));
      }
      std::sort(names.begin(), names.end());
      budget -= static_cast<std::int64_t>(names.size());
      if (budget < 0) return std::nullopt;
      for (const auto& n : names)
        if (::fnmatch(pattern.c_str(), Lower(n).c_str(), FNM_NOESCAPE) == 0) next.push_back(NativeJoin(c, n));
    }
    candidates = std::move(next);
  }
  return candidates;
}

Result<pb::ContainedResponse> FileOps::Contained(const pb::ContainedRequest& req) {
  const std::string os(platform::PlatformName());
  std::vector<std::string> roots;
  for (const auto& r : req.roots()) {
    auto at = grants_.Locate(r);
    if (!at) return Fail(at.error());
    auto real = ResolvedPath(NativePath(computerspec::Clean(r).first));
    if (real) roots.push_back(std::move(*real));
  }
  pb::ContainedResponse reply;
  std::int64_t budget = kContainedBudget;
  for (const auto& p : req.paths()) {
    auto paths = Expand(NativePath(computerspec::Clean(p).first), budget);
    if (!paths) return reply;  // contained stays false
    for (const auto& each : *paths) {
      auto real = ResolvedPath(each);
      if (!real) continue;  // nothing there: contained
      bool inside = std::any_of(roots.begin(), roots.end(),
                                [&](const std::string& root) { return computerspec::Relative(os, root, *real).second; });
      if (!inside) return reply;
    }
  }
  reply.set_contained(true);
  return reply;
}

}  // namespace tessary::node
