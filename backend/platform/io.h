// Byte I/O on descriptors and the one-name operations on a folder
// descriptor: the loops every caller would otherwise write around read(2),
// pread(2) and write(2) (interrupted calls resumed, short transfers
// continued), replacing a file whole, and opening one entry of a folder
// without following a link. Errors are PathError values: a SystemError
// {op, path, errno}; `shown_path` only names the file in that error.
//
// The crash handler's writer is not here: it must stay async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "backend/platform/root.h"

namespace tessary::platform {

// One read of at most buf.size() bytes, resumed when interrupted: the count
// read, 0 at the end of the input.
Result<size_t> ReadSome(int fd, std::span<char> buf, std::string_view shown_path = {});

// Everything up to the end of the input. More than `limit` bytes fail with
// EFBIG.
Result<std::string> ReadAll(int fd, size_t limit = std::numeric_limits<size_t>::max(),
                            std::string_view shown_path = {});

// Reads at `offset` until `buf` is full or the file ends: the count read.
// The descriptor's own offset does not move.
Result<size_t> PreadFull(int fd, std::span<char> buf, int64_t offset, std::string_view shown_path = {});

// Writes all of `bytes`, continuing short writes and resuming interrupted
// ones; a failure leaves an unknown prefix written.
Status WriteAll(int fd, std::string_view bytes, std::string_view shown_path = {});

// WriteAll of several pieces, in order, with writev(2): one append where
// the system allows, so a reader of the file never sees them apart.
Status WriteAll(int fd, std::initializer_list<std::string_view> pieces, std::string_view shown_path = {});

// WriteAll for a socket: a peer that has gone makes it fail with EPIPE
// instead of raising SIGPIPE.
Status SendAll(int socket, std::string_view bytes, std::string_view shown_path = {});

// Makes `path` and its missing parents, each new one with `mode` (the
// umask applies); folders that exist are left as they are, anything else
// in the way fails with ENOTDIR, a NUL in the path with EINVAL.
Status MakeFolders(std::string_view path, unsigned mode);

struct ReplaceOptions {
  // The new file's permission bits, whatever the umask.
  unsigned mode = 0600;
  // The temporary sibling. Empty: "{name}.{random}", made exclusively, for
  // folders that several writers share; a fixed name (one writer) is
  // truncated and reused, so a crash leaves no more than one behind.
  std::string temp_name;
};

// Replaces `name` in the folder `dir` whole: writes a temporary sibling,
// syncs it, renames it over `name` and syncs the folder, so that a crash
// leaves the old file or the new one. On failure `name` is as it was and
// the sibling is removed.
Status ReplaceFile(const Fd& dir, std::string_view name, std::string_view bytes, const ReplaceOptions& options = {});

// Opens one entry of a folder (a single name: not empty, ".", ".." or with a
// "/") as a folder, never following a link and never blocking on a special
// file.
Result<Fd> OpenFolderAt(const Fd& dir, std::string_view name);
// Opens one entry of a folder for reading, never following a link and
// refusing anything but a regular file (kSpecialCode): a FIFO cannot block.
Result<OpenedFile> OpenRegularAt(const Fd& dir, std::string_view name);
// Opens one entry of a folder for reading, never following a link and never
// blocking, for a caller that knows from the listing it came from that the
// entry is a regular file: no type check, and the descriptor stays
// non-blocking (reads of regular files ignore that). An entry swapped for a
// folder or a FIFO since the listing fails or ends on its first read.
Result<Fd> OpenListedFileAt(const Fd& dir, std::string_view name);
// The folder that holds the folder open at `dir`, as an O_PATH descriptor:
// enough to stat it and to climb further, even without the right to list
// it. At the top of the tree it is the top itself.
Result<Fd> OpenParentOf(const Fd& dir, std::string_view shown_path = {});

}  // namespace tessary::platform
