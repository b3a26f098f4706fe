// The ports' error values keep their base errors recognisable.
#include "backend/internal/domain/ports.h"

#include <gtest/gtest.h>

#include "backend/internal/domain/errors.h"

namespace tessary::domain {
namespace {

TEST(PortsErrorsTest, WrapTheirBases) {
  EXPECT_EQ(SandboxTimeout().Text(), "sandbox_timeout");
  EXPECT_EQ(CommandTimedOut().Text(), "sandbox_timeout: command exceeded its time limit");
  EXPECT_TRUE(CommandTimedOut().Is(SandboxTimeout()));
  EXPECT_FALSE(CommandTimedOut().Is(FileTooLarge()));
  EXPECT_EQ(WebResponseTooLarge().Text(), "file_too_large: web provider response exceeds 8 MiB");
  EXPECT_TRUE(WebResponseTooLarge().Is(FileTooLarge()));
  EXPECT_FALSE(WebResponseTooLarge().Is(SandboxTimeout()));
  // Wrapped once more, the base is still found.
  EXPECT_TRUE(Error::Wrap(CommandTimedOut(), "running tests").Is(SandboxTimeout()));
}

}  // namespace
}  // namespace tessary::domain
