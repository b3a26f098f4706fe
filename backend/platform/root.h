// Confined folders: a folder opened as a root, through which every path is
// resolved beneath it and never outside.
//
// A Root holds a descriptor of a folder. Every relative path given to it is
// resolved by the kernel (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS)
// or, where the kernel lacks openat2, by a userspace resolver that walks one
// segment at a time on O_PATH descriptors. Either way ".." never climbs past
// the root, a symbolic link is followed only when its target is relative and
// stays beneath the root, and a link with an absolute target is refused
// wherever it points. A refusal is an escape error ("path escapes from
// parent"), distinct from a real EXDEV.
//
// Mutations work on a parent descriptor and one name (OpenParent gives both),
// so no multi-segment path ever reaches a system call that could follow a
// link swapped in between check and use.
//
// Relative paths use "/" between segments; "" and "." name the root itself.
// Errors carry a SystemError {op, path, errno} payload: text "op path: text".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::platform {

// An owned file descriptor, closed when the value goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() noexcept;
  void reset(int fd = -1) noexcept;
  // A second descriptor for the same open file (close-on-exec).
  Result<Fd> Dup() const;

 private:
  int fd_ = -1;
};

// The inner text of every escape error.
inline constexpr std::string_view kEscapeText = "path escapes from parent";
// The inner text when a path names something that is neither a regular file
// nor a folder (a FIFO, socket or device) where only those may be opened.
inline constexpr std::string_view kSpecialText = "not a regular file or folder";

// SystemError codes that are not errno values: an escape, a special file.
inline constexpr int kEscapeCode = -1;
inline constexpr int kSpecialCode = -2;

// Sentinels wrapped by the escape and special-file errors (Error::Is).
const Error& ErrEscape();
const Error& ErrSpecial();

// "op path: path escapes from parent", with a SystemError payload whose code
// is kEscapeCode.
Error EscapeError(std::string_view op, std::string_view path);
// A SystemError {op, path, code} as an Error; code may be an errno value,
// kEscapeCode or kSpecialCode.
Error PathError(std::string_view op, std::string_view path, int code);
// Whether the error (or one it wraps) is an escape.
bool IsEscape(const Error& err);
// The English text of a SystemError code (errno values through
// strerrordesc_np, and the two codes above).
std::string DescribeCode(int code);

// What a lookup tells about an entry.
struct FileInfo {
  enum class Kind : std::uint8_t { kRegular, kDir, kLink, kOther };
  Kind kind = Kind::kOther;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;  // since the Unix epoch
  std::uint32_t mode = 0;        // permission bits (07777)
  std::uint32_t uid = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t nlink = 0;

  bool IsDir() const { return kind == Kind::kDir; }
  bool IsRegular() const { return kind == Kind::kRegular; }
  bool IsLink() const { return kind == Kind::kLink; }
};

// FileInfo of an open descriptor.
Result<FileInfo> StatFd(const Fd& fd, std::string_view shown_path = {});

// One entry of a folder listing. `type` is the listing's d_type (DT_REG,
// DT_DIR, DT_LNK, ..., DT_UNKNOWN when the file system does not say).
struct DirEntry {
  std::string name;
  unsigned char type = 0;
  bool IsLink() const;
  bool IsDir() const;
};

// Every entry of the folder open at `dir` (neither "." nor ".."), in the
// order the system lists them. The listing reads through its own
// descriptor, so `dir` may be an O_PATH descriptor and its offset is kept.
Result<std::vector<DirEntry>> ListFd(const Fd& dir, std::string_view shown_path = {});

Status Sync(const Fd& fd);
Status DataSync(const Fd& fd);

// How a Root resolves paths. kAuto picks the kernel when openat2 works.
enum class Resolver : std::uint8_t { kAuto, kKernel, kUser };
// Whether this kernel offers openat2 with RESOLVE_BENEATH.
bool KernelResolverAvailable();

// Flags for OpenFile: one access mode plus any of the modifiers.
enum OpenFlags : unsigned {
  kOpenRead = 0,
  kOpenWrite = 1,
  kOpenReadWrite = 2,
  kOpenCreate = 4,
  kOpenExclusive = 8,  // with kOpenCreate: the name must not exist
  kOpenTruncate = 16,
  kOpenAppend = 32,
};

// renameat2 flags.
enum RenameFlags : unsigned {
  kRenameReplace = 0,    // replace an existing target
  kRenameNoReplace = 1,  // fail with EEXIST when the target exists
  kRenameExchange = 2,   // swap the two entries
};

// An open file and what fstat said about it.
struct OpenedFile {
  Fd fd;
  FileInfo info;
};

// The folder that holds the last segment of a path, and that segment.
struct Parent {
  Fd dir;
  std::string name;
};

class Root {
 public:
  // Opens the folder at `path` (an absolute native path; links in it are
  // followed). Fails with the system's error (ENOENT, ENOTDIR, EACCES, ...).
  // The folder is opened for reading, so one that may not be listed is
  // refused here (EACCES) rather than on every request below it.
  static Result<Root> Open(std::string_view path, Resolver resolver = Resolver::kAuto);

  Root(Root&&) noexcept = default;
  Root& operator=(Root&&) noexcept = default;

  // The native path the root was opened with.
  const std::string& Path() const { return path_; }
  const Fd& Descriptor() const { return fd_; }
  // The resolver actually in use (never kAuto).
  Resolver Uses() const { return resolver_; }

  // Lookups: Stat follows a final link, Lstat does not.
  Result<FileInfo> Stat(std::string_view rel) const;
  Result<FileInfo> Lstat(std::string_view rel) const;

  // Opens for reading (O_NONBLOCK | O_NOCTTY, links followed) and refuses
  // anything but a regular file or a folder with kSpecialCode, so a FIFO or
  // device can never block the caller. The descriptor is back in blocking
  // mode when returned.
  Result<OpenedFile> OpenRead(std::string_view rel) const;
  // Opens with flags and a permission mode (used with kOpenCreate). A final
  // link is followed under the same rules unless kOpenExclusive is set.
  // Special files are refused as in OpenRead.
  Result<OpenedFile> OpenFile(std::string_view rel, unsigned flags, unsigned mode = 0644) const;
  // Opens a folder for listing (links followed); ENOTDIR for anything else.
  Result<Fd> OpenFolder(std::string_view rel) const;
  // A Root anchored at a folder below this one, same resolver.
  Result<Root> Sub(std::string_view rel) const;
  // The folder holding the last segment of `rel` (links in the leading
  // segments followed under the rules) and that segment. The root itself
  // and a last segment ".." have no parent: EINVAL.
  Result<Parent> OpenParent(std::string_view rel) const;

  // Folder listing of `rel`.
  Result<std::vector<DirEntry>> List(std::string_view rel) const;
  // The target text of the link at `rel` (not followed).
  Result<std::string> Readlink(std::string_view rel) const;

  // Whole-path conveniences built on OpenParent and the *At calls below.
  Status Mkdir(std::string_view rel, unsigned mode) const;
  // Creates `rel` and every missing parent; an existing folder is fine.
  Status MkdirAll(std::string_view rel, unsigned mode) const;
  // Removes one entry: a file, a link (never followed) or an empty folder.
  Status Remove(std::string_view rel) const;
  // Removes `rel` and, for a folder, everything below it, links removed and
  // never followed. Iterative; what was removed before a failure stays gone.
  Status RemoveAll(std::string_view rel) const;
  // renameat2 between two paths of this root.
  Status Rename(std::string_view from, std::string_view to, unsigned flags = kRenameReplace) const;

 private:
  Root(Fd fd, std::string path, Resolver resolver) : fd_(std::move(fd)), path_(std::move(path)), resolver_(resolver) {}
  Fd fd_;
  std::string path_;
  Resolver resolver_ = Resolver::kUser;
};

// Mutations on a parent descriptor and ONE name (no "/", not "", "." or
// ".."; anything else fails with EINVAL). Errors read "op name: text".
Status MkdirAt(const Fd& dir, std::string_view name, unsigned mode);
Status UnlinkAt(const Fd& dir, std::string_view name);          // a file or link
Status RemoveDirAt(const Fd& dir, std::string_view name);       // an empty folder
Status RenameAt(const Fd& from_dir, std::string_view from_name, const Fd& to_dir, std::string_view to_name,
                unsigned flags = kRenameReplace);
// O_CREAT | O_EXCL | O_NOFOLLOW with the given access flags and mode.
Result<Fd> CreateAt(const Fd& dir, std::string_view name, unsigned flags, unsigned mode);
// Opens one name without following a final link (ELOOP for a link).
Result<Fd> OpenAt(const Fd& dir, std::string_view name, unsigned flags, unsigned mode = 0);
Result<std::string> ReadlinkAt(const Fd& dir, std::string_view name);
Result<FileInfo> LstatAt(const Fd& dir, std::string_view name);
// A symbolic link `name` holding `target` as given (never followed here).
Status SymlinkAt(const Fd& dir, std::string_view name, std::string_view target);
// A hard link `to_name` to the entry `from_name`; a link named there is
// linked itself, never followed.
Status LinkAt(const Fd& from_dir, std::string_view from_name, const Fd& to_dir, std::string_view to_name);
Status ChmodFd(const Fd& fd, unsigned mode);

// Calls on absolute native paths, for the few places that work outside any
// root: the temp and tasks roots, and a folder the user picks to share.
Result<FileInfo> StatPath(std::string_view path);   // links followed
Result<FileInfo> LstatPath(std::string_view path);  // a final link not followed
// Makes one folder (the parent must exist); EEXIST when the name is taken.
Status MkdirPath(std::string_view path, unsigned mode);
// The user id this process acts as.
std::uint32_t EffectiveUid();
// The system's temp folder: $TMPDIR when it is an absolute path, else /tmp.
std::string SystemTempDir();

}  // namespace tessary::platform
