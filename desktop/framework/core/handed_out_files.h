// The files a window handed to its page (chosen in the file chooser it
// showed for a file input, dropped on it), so that a page's File can be led
// back to its local path: a web view gives the page a File without a path,
// and the page's description of it (name, size, modification time) is all
// that comes back.
//
// A description fits a handed-out file of the same name and size. The
// modification time only tells such files apart: web views do not always
// know it (WebKitGTK's sandboxed web process gives a picked File the
// current time), so a time that fits no file does not rule one out, and a
// time that fits exactly one of several picks it. A folder also fits by its
// name alone, since web views describe a dropped folder's size and time in
// their own ways; a file's fit wins over a folder name. A lookup answers a
// path only when exactly one file fits: a description that several files
// fit names none of them. The record keeps
// the latest kMaxHandedOutFiles files; a file handed out again replaces its
// older record. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "desktop/framework/core/window.h"

namespace tessary::desktop::framework {

inline constexpr size_t kMaxHandedOutFiles = 4096;

class HandedOutFiles {
 public:
  // `key` is the description the page's File will carry.
  void Add(std::filesystem::path path, PageFile key, bool folder);
  std::optional<std::filesystem::path> Find(const PageFile& file) const;
  size_t Size() const;

 private:
  struct Entry {
    std::filesystem::path path;
    PageFile key;
    bool folder = false;
  };
  mutable std::mutex mu_;  // guards entries_ and by_path_
  std::list<Entry> entries_;  // oldest first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_path_;
};

}  // namespace tessary::desktop::framework
