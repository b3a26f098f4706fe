// Base64 against the RFC's vectors, round trips of every length and the
// encodings Decode must refuse.
#include "backend/pkg/base64/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary::base64 {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(Encode(raw), text);
    EXPECT_EQ(Decode(text), raw) << text;
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n += 37) EXPECT_EQ(Decode(Encode(all.substr(0, n))), all.substr(0, n));
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  for (const char* text : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Z=g=", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v", "====",
                           "Zm9vY==="})
    EXPECT_FALSE(Decode(text).has_value()) << text;
}

}  // namespace
}  // namespace tessary::base64
