// Tests of error values: wrap chains, payloads and texts.
#include "backend/pkg/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tessary {
namespace {

const Error& NotFound() {
  static const Error e = Error::New("not_found");
  return e;
}
const Error& Conflict() {
  static const Error e = Error::New("conflict");
  return e;
}

TEST(ErrorTest, IsFindsSentinelsAtAnyDepth) {
  Error deep = NotFound();
  for (int i = 0; i < 50; ++i) deep = i % 2 ? Error::Wrap(deep, "detail") : Error::Prefix("op", deep);
  EXPECT_TRUE(deep.Is(NotFound()));
  EXPECT_FALSE(deep.Is(Conflict()));

  // Several wrapped at once, each with its own chain.
  Error multi = Error::Wrapping("both", {Error::Wrap(Error::New("other"), "x"), Error::Prefix("p", Conflict())});
  Error outer = Error::Wrap(Error::Wrapping("outer", {Error::New("first"), multi}), "more");
  EXPECT_TRUE(outer.Is(Conflict()));
  EXPECT_TRUE(outer.Is(multi));
  EXPECT_TRUE(outer.Is(outer));
  EXPECT_FALSE(outer.Is(NotFound()));
  // A wrapper is not found inside what it wraps.
  EXPECT_FALSE(multi.Is(outer));

  // Identity, not text: a second error with the same text is another value.
  EXPECT_FALSE(Error::New("not_found").Is(NotFound()));
  Error copy = NotFound();
  EXPECT_TRUE(copy == NotFound());
  EXPECT_TRUE(copy.Is(NotFound()));
  EXPECT_FALSE(Error::New("x") == Error::New("x"));
}

TEST(ErrorTest, Texts) {
  Error base = Error::New("invalid_input");
  EXPECT_EQ(Error::Wrap(base, "path is empty").Text(), "invalid_input: path is empty");
  EXPECT_EQ(Error::Prefix("read accounts", base).Text(), "read accounts: invalid_input");
  EXPECT_EQ(Error::Prefix("a", Error::Wrap(Error::Prefix("b", base), "c")).Text(), "a: b: invalid_input: c");
  EXPECT_EQ(Error::Wrapping("custom text", {base}).Text(), "custom text");
  EXPECT_STREQ(base.what(), "invalid_input");

  EXPECT_EQ((RemoteError{"file_not_found", "no such file"}.ToError().Text()), "file_not_found: no such file");
  EXPECT_EQ((SystemError{"open", "/tmp/x", ENOENT}.ToError().Text()), "open /tmp/x: No such file or directory");
  EXPECT_EQ((SystemError{"read", "", EBADF}.ToError().Text()), "read: Bad file descriptor");
  EXPECT_EQ(SystemError::Describe(EACCES), "Permission denied");
  EXPECT_EQ(SystemError::Describe(99999), "errno 99999");

  EXPECT_EQ(UnexpectedEOF().Text(), "unexpected EOF");
  EXPECT_TRUE(UnexpectedEOF() == UnexpectedEOF());
}

TEST(ErrorTest, AsFindsPayloadsThroughWraps) {
  Error remote = RemoteError{"quota_exceeded", "over"}.ToError({Conflict()});
  Error wrapped = Error::Prefix("upload", Error::Wrap(remote, "after retry"));
  const RemoteError* r = wrapped.As<RemoteError>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, "quota_exceeded");
  EXPECT_EQ(r->message, "over");
  EXPECT_TRUE(wrapped.Is(Conflict()));  // the sentinels a remote error matches
  EXPECT_EQ(wrapped.As<SystemError>(), nullptr);

  Error sys = SystemError{"rename", "/a", EXDEV}.ToError();
  Error both = Error::Wrapping("both", {Error::Wrap(NotFound(), "x"), sys, remote});
  const SystemError* s = both.As<SystemError>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->op, "rename");
  EXPECT_EQ(s->path, "/a");
  EXPECT_EQ(s->code, EXDEV);
  ASSERT_NE(both.As<RemoteError>(), nullptr);

  // The outermost payload wins.
  Error outer = RemoteError{"outer", "o"}.ToError({RemoteError{"inner", "i"}.ToError()});
  EXPECT_EQ(outer.As<RemoteError>()->code, "outer");
  EXPECT_EQ(Error::Wrap(outer, "d").As<RemoteError>()->code, "outer");

  // Payloads of any type, and none on a plain error.
  Error custom = Error::WithPayload("custom", 42, {NotFound()});
  ASSERT_NE(custom.As<int>(), nullptr);
  EXPECT_EQ(*custom.As<int>(), 42);
  EXPECT_TRUE(custom.Is(NotFound()));
  EXPECT_EQ(NotFound().As<RemoteError>(), nullptr);
}

TEST(ErrorTest, ResultsCarryErrors) {
  auto fails = []() -> Result<int> { return Fail(Error::Wrap(NotFound(), "key")); };
  auto text = []() -> Status { return Fail("plain"); };
  auto r = fails();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(NotFound()));
  EXPECT_EQ(r.error().Text(), "not_found: key");
  EXPECT_EQ(text().error().Text(), "plain");
}

}  // namespace
}  // namespace tessary
