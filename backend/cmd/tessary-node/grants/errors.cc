// File errors: the errno table and the classification of any error.
#include "backend/cmd/tessary-node/grants/errors.h"

#include <cerrno>

#include "backend/platform/root.h"

namespace tessary::node {
namespace {

// The code for an errno value that the table names; the escape code and
// the codes the table leaves out give empty.
std::string_view CodeOfErrno(int code) {
  switch (code) {
    case ENOENT: return kCodeNotFound;
    case EEXIST:
    case ENOTEMPTY: return kCodeExists;
    case EXDEV: return kCodeCrossDevice;
    case ETXTBSY:
    case EBUSY: return kCodeLocked;
    case ENOSPC:
    case EDQUOT: return kCodeDiskFull;
    case ENAMETOOLONG:
    case EILSEQ: return kCodeInvalidName;
    case ENOTDIR: return kCodeNotDir;
    case EISDIR: return kCodeIsDir;
    case EACCES:
    case EPERM: return kCodeDenied;
    default: return {};
  }
}

}  // namespace

Error FileError(std::string_view code, std::string_view message) {
  return RemoteError{std::string(code), std::string(message)}.ToError();
}

Error Classify(const Error& err) {
  if (err.As<RemoteError>() != nullptr) return err;
  std::string code = CodeOf(err);
  if (!code.empty()) return FileError(code, Detail(err));
  return FileError(kCodeOsError, err.Text());
}

Status Classify(const Status& s) {
  if (s) return s;
  return Fail(Classify(s.error()));
}

std::string CodeOf(const Error& err) {
  if (const RemoteError* re = err.As<RemoteError>()) return re->code;
  // The escape is checked before the errno so that it can never pass for
  // a cross-device error, whatever code an escape carries.
  if (Escapes(err)) return std::string(kCodeLinkOutside);
  if (const SystemError* se = err.As<SystemError>()) return std::string(CodeOfErrno(se->code));
  return {};
}

bool Escapes(const Error& err) {
  if (err.Is(platform::ErrEscape())) return true;
  const SystemError* se = err.As<SystemError>();
  return se != nullptr && se->code == platform::kEscapeCode;
}

std::string Detail(const Error& err) {
  if (const SystemError* se = err.As<SystemError>()) return platform::DescribeCode(se->code);
  return err.Text();
}

}  // namespace tessary::node
