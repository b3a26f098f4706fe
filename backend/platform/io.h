// Byte I/O on descriptors: the loops every caller would otherwise write
// around read(2) and write(2) (interrupted calls resumed, short transfers
// continued). Errors carry a SystemError {op, path, errno}; `shown_path`
// only names the file in that error.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::platform {

// One read of at most buf.size() bytes, resumed when interrupted: the count
// read, 0 at the end of the input.
Result<size_t> ReadSome(int fd, std::span<char> buf, std::string_view shown_path = {});

// Writes all of `bytes`, continuing short writes and resuming interrupted
// ones; a failure leaves an unknown prefix written.
Status WriteAll(int fd, std::string_view bytes, std::string_view shown_path = {});

}  // namespace tessary::platform
