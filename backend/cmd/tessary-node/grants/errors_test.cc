// File error classification: the errno table, escapes apart from EXDEV,
// file errors passed through unchanged, everything else os_error.
#include "backend/cmd/tessary-node/grants/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "backend/platform/root.h"

namespace tessary::node {
namespace {

const RemoteError& Remote(const Error& e) {
  const RemoteError* re = e.As<RemoteError>();
  EXPECT_NE(re, nullptr) << e.Text();
  static const RemoteError none;
  return re == nullptr ? none : *re;
}

TEST(Classify, ErrnoTable) {
  const struct {
    int code;
    std::string_view want;
  } table[] = {
      {ENOENT, "not_found"},    {EEXIST, "exists"},         {ENOTEMPTY, "exists"},     {EXDEV, "cross_device"},
      {ETXTBSY, "locked"},      {EBUSY, "locked"},          {ENOSPC, "disk_full"},     {EDQUOT, "disk_full"},
      {ENAMETOOLONG, "invalid_name"}, {EILSEQ, "invalid_name"}, {ENOTDIR, "not_dir"}, {EISDIR, "is_dir"},
      {EACCES, "denied"},       {EPERM, "denied"},
  };
  for (const auto& row : table) {
    Error sys = SystemError{"open", "a/b.txt", row.code}.ToError();
    SCOPED_TRACE(sys.Text());
    EXPECT_EQ(CodeOf(sys), row.want);
    Error got = Classify(sys);
    EXPECT_EQ(Remote(got).code, row.want);
    // The message is the system's text alone, without operation and path.
    EXPECT_EQ(Remote(got).message, SystemError::Describe(row.code));
    EXPECT_EQ(Detail(sys), SystemError::Describe(row.code));
    // Wrapped deeper, the same.
    EXPECT_EQ(CodeOf(Error::Prefix("upload", sys)), row.want);
  }
}

TEST(Classify, OutsideTheTableIsOsErrorWithTheWholeText) {
  Error sys = SystemError{"read", "x.bin", EIO}.ToError();
  EXPECT_EQ(CodeOf(sys), "");
  Error got = Classify(sys);
  EXPECT_EQ(Remote(got).code, "os_error");
  EXPECT_EQ(Remote(got).message, "read x.bin: Input/output error");
  EXPECT_EQ(got.Text(), "os_error: read x.bin: Input/output error");

  Error plain = Error::New("something broke");
  EXPECT_EQ(Remote(Classify(plain)).message, "something broke");
  EXPECT_EQ(Detail(plain), "something broke");
  EXPECT_EQ(CodeOf(plain), "");
}

TEST(Classify, EscapeIsLinkOutsideNotCrossDevice) {
  Error esc = platform::EscapeError("stat", "a/link");
  EXPECT_TRUE(Escapes(esc));
  EXPECT_TRUE(Escapes(Error::Prefix("copy", esc)));
  EXPECT_EQ(CodeOf(esc), "link_outside");
  Error got = Classify(esc);
  EXPECT_EQ(Remote(got).code, "link_outside");
  EXPECT_EQ(Remote(got).message, "path escapes from parent");
  EXPECT_EQ(Remote(got).message.size(), 24u);

  Error xdev = SystemError{"rename", "a", EXDEV}.ToError();
  EXPECT_FALSE(Escapes(xdev));
  EXPECT_EQ(Remote(Classify(xdev)).code, "cross_device");
  EXPECT_FALSE(Escapes(Error::New("path escapes from parent")));  // only a failed call counts
}

TEST(Classify, FileErrorsPassUnchanged) {
  Error mine = FileError(kCodeExists, kMsgTargetExists);
  EXPECT_EQ(mine.Text(), "exists: the target already exists");
  EXPECT_EQ(Classify(mine), mine);
  Error wrapped = Error::Prefix("copy", mine);
  EXPECT_EQ(Classify(wrapped), wrapped);
  EXPECT_EQ(CodeOf(wrapped), "exists");
  // A file error wrapped around a system error keeps its own code.
  Error both = Error::Wrapping("x", {SystemError{"open", "f", ENOENT}.ToError(), FileError("denied", "no")});
  EXPECT_EQ(Remote(Classify(both)).code, "denied");

  Status ok;
  EXPECT_TRUE(Classify(ok));
  Status bad = Fail(SystemError{"open", "f", ENOENT}.ToError());
  EXPECT_EQ(Remote(Classify(bad).error()).code, "not_found");
}

TEST(Classify, SpecialFileIsOsError) {
  Error special = platform::PathError("open", "fifo", platform::kSpecialCode);
  Error got = Classify(special);
  EXPECT_EQ(Remote(got).code, "os_error");
  EXPECT_EQ(Remote(got).message, "open fifo: not a regular file or folder");
}

}  // namespace
}  // namespace tessary::node
