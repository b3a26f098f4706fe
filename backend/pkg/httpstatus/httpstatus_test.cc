// The reason phrases that answers and errors carry.
#include "backend/pkg/httpstatus/httpstatus.h"

#include <gtest/gtest.h>

namespace tessary::httpstatus {
namespace {

TEST(HttpStatus, PhrasesAndStatusTexts) {
  EXPECT_EQ(ReasonPhrase(200), "OK");
  EXPECT_EQ(ReasonPhrase(404), "Not Found");
  EXPECT_EQ(ReasonPhrase(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(ReasonPhrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(ReasonPhrase(599), "");
  EXPECT_EQ(StatusText(502), "502 Bad Gateway");
  EXPECT_EQ(StatusText(599), "599");
}

}  // namespace
}  // namespace tessary::httpstatus
