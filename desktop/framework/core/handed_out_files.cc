// The record of the files a window handed to its page.
#include "desktop/framework/core/handed_out_files.h"

#include <iterator>

namespace tessary::desktop::framework {

void HandedOutFiles::Add(std::filesystem::path path, PageFile key, bool folder) {
  std::lock_guard g(mu_);
  if (auto it = by_path_.find(path.native()); it != by_path_.end()) {
    entries_.erase(it->second);
    by_path_.erase(it);
  }
  std::string name = path.native();
  entries_.push_back(Entry{.path = std::move(path), .key = std::move(key), .folder = folder});
  by_path_[std::move(name)] = std::prev(entries_.end());
  while (entries_.size() > kMaxHandedOutFiles) {
    by_path_.erase(entries_.front().path.native());
    entries_.pop_front();
  }
}

std::optional<std::filesystem::path> HandedOutFiles::Find(const PageFile& file) const {
  std::lock_guard g(mu_);
  auto only = [&](auto fits) -> std::optional<std::optional<std::filesystem::path>> {
    const Entry* found = nullptr;
    for (const auto& e : entries_) {
      if (!fits(e)) continue;
      if (found != nullptr) return std::optional<std::filesystem::path>();  // several: none
      found = &e;
    }
    if (found == nullptr) return std::nullopt;  // none: look further
    return std::optional<std::filesystem::path>(found->path);
  };
  auto same_file = [&](const Entry& e) { return e.key.name == file.name && e.key.size == file.size; };
  if (auto exact = only([&](const Entry& e) { return same_file(e) && e.key.modified_ms == file.modified_ms; }))
    return *exact;
  if (auto fits = only(same_file)) return *fits;
  if (auto folder = only([&](const Entry& e) { return e.folder && e.key.name == file.name; })) return *folder;
  return std::nullopt;
}

size_t HandedOutFiles::Size() const {
  std::lock_guard g(mu_);
  return entries_.size();
}

}  // namespace tessary::desktop::framework
