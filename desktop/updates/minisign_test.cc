// Minisign verification against keys and signatures made by the minisign
// program itself, and signatures tampered with here.
#include "desktop/updates/minisign.h"

#include <gtest/gtest.h>

#include "backend/platform/root_testing.h"
#include "desktop/updates/testing/updates_testing.h"

namespace tessary::desktop::updates {
namespace {

using testing::Base64;
using testing::MinisignKey;

constexpr std::string_view kData = "the update package\n";

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new tessary::platform::testing::TempTree();
    auto k = testing::MakeMinisignKey(tree_->Path());
    ASSERT_TRUE(k) << k.error().Text();
    key_ = new MinisignKey(*k);
    tree_->Dir("other");
    auto o = testing::MakeMinisignKey(tree_->At("other"));
    ASSERT_TRUE(o) << o.error().Text();
    other_ = new MinisignKey(*o);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete tree_;
  }

  // The .sig file of `data` with `comment` as the trusted comment.
  static std::string SigFile(std::string_view data, std::string_view comment, bool legacy = false,
                             const MinisignKey* key = nullptr) {
    auto s = testing::MinisignSign(key != nullptr ? *key : *key_, data, comment, legacy);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : std::string();
  }
  static Status Verify(std::string_view sig_file, std::string_view data = kData, std::string_view version = "1.0.6") {
    return VerifyMinisign(key_->PubkeyText(), Base64(sig_file), data, version);
  }
  static std::string ErrorOf(const Status& st) { return st ? std::string("(verified)") : st.error().Text(); }

  static tessary::platform::testing::TempTree* tree_;
  static MinisignKey* key_;
  static MinisignKey* other_;
};
tessary::platform::testing::TempTree* MinisignTest::tree_ = nullptr;
MinisignKey* MinisignTest::key_ = nullptr;
MinisignKey* MinisignTest::other_ = nullptr;

TEST_F(MinisignTest, AcceptsBothAlgorithmsAndLineEndings) {
  std::string hashed = SigFile(kData, "");
  std::string legacy = SigFile(kData, "", /*legacy=*/true);
  ASSERT_NE(hashed, legacy);
  EXPECT_TRUE(Verify(hashed)) << ErrorOf(Verify(hashed));
  EXPECT_TRUE(Verify(legacy)) << ErrorOf(Verify(legacy));
  // CRLF line endings in both files.
  std::string key_file = *DecodeBase64Strict(key_->PubkeyText());
  EXPECT_TRUE(VerifyMinisign(Base64(Replace(key_file, "\n", "\r\n")), Base64(Replace(hashed, "\n", "\r\n")), kData,
                             "1.0.6"));
  // Empty data, as a 204 or an empty body gives, verifies only when signed so.
  EXPECT_TRUE(Verify(SigFile("", ""), ""));
  EXPECT_EQ(ErrorOf(Verify(hashed, "")), kVerificationFailed);
}

TEST_F(MinisignTest, RefusesTamperedSignatures) {
  std::string sig = SigFile(kData, "timestamp:1\tfile:T.zip");
  EXPECT_EQ(ErrorOf(Verify(sig, "the update package?\n")), kVerificationFailed);
  EXPECT_EQ(ErrorOf(Verify(Replace(sig, "file:T.zip", "file:U.zip"))), kVerificationFailed);
  EXPECT_EQ(ErrorOf(Verify(SigFile(kData, "", false, other_))), kDifferentKey);

  // Another algorithm id in line 2: the bytes decoded, changed, encoded.
  size_t start = sig.find('\n') + 1, end = sig.find('\n', start);
  std::string line2 = *DecodeBase64Strict(sig.substr(start, end - start));
  line2[1] = 'X';
  std::string other_alg = sig.substr(0, start) + Base64(line2) + sig.substr(end);
  EXPECT_EQ(ErrorOf(Verify(other_alg)), kUnsupportedAlgorithm);

  // Broken inner files.
  std::string three_lines = sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1);
  EXPECT_EQ(ErrorOf(Verify(three_lines)), kInvalidEncoding);
  EXPECT_EQ(ErrorOf(Verify(Replace(sig, "trusted comment: ", "trusted-comment: "))), kInvalidEncoding);
  EXPECT_EQ(ErrorOf(Verify(sig.substr(0, start) + "QUJD" + sig.substr(end))), kInvalidEncoding);
}

TEST_F(MinisignTest, BindsTheSignedVersion) {
  struct Case {
    std::string_view comment, announced;
    bool ok;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"timestamp:1\tfile:T.zip", "9.9.9", true},
           {"version:1.2.3", "1.2.3", true},
           {"version:v1.2.3", "1.2.3", true},
           {"version:vv1.2.3", "1.2.3", true},
           {"timestamp:1\tversion:1.2.3\tversion:2.0.0", "1.2.3", true},
           {"Version:2.0.0", "1.2.3", true},
           {"version:", "1.2.3", false},
           {"version:1.2.3-beta", "1.2.3", false},
           {"version:1.2.3+build7", "1.2.3", false},
           {"version:1.2", "1.2.0", false},
           {"version:1.2", "1.2", true},
           {"x\tversion:2.0.0", "1.2.3", false},
       }) {
    Status st = Verify(SigFile(kData, c.comment), kData, c.announced);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.comment << " / " << c.announced << ": " << ErrorOf(st);
  }
  EXPECT_EQ(ErrorOf(Verify(SigFile(kData, "version:v2.0.0"), kData, "1.2.3")),
            "The update was signed for version v2.0.0 but the update endpoint announced version 1.2.3. The endpoint "
            "response may have been tampered with to force installing a different release.");
}

TEST_F(MinisignTest, OuterLayerIsStrictBase64OfText) {
  std::string sig = Base64(SigFile(kData, ""));
  EXPECT_EQ(ErrorOf(VerifyMinisign(key_->PubkeyText(), sig.substr(0, 8) + " " + sig.substr(8), kData, "1")),
            "invalid base64 symbol 0x20 at offset 8");
  EXPECT_EQ(ErrorOf(VerifyMinisign(key_->PubkeyText(), sig + "\n", kData, "1")),
            "invalid base64 symbol 0x0A at offset " + std::to_string(sig.size()));
  std::string not_text = Base64("\xff\xfe\n");
  EXPECT_EQ(ErrorOf(VerifyMinisign(key_->PubkeyText(), not_text, kData, "1")),
            "the base64 text `//4K` cannot be decoded to text; make sure it is a valid base64 string (the signature "
            "must be the contents of the signature file (\".sig\") produced by the packaging tool, as a string)");
  EXPECT_EQ(key_->PubkeyText().size(), 152u);
}

TEST(Base64Strict, DecodesOnlyTheCanonicalForm) {
  EXPECT_EQ(*DecodeBase64Strict(""), "");
  EXPECT_EQ(*DecodeBase64Strict("QQ=="), "A");
  EXPECT_EQ(*DecodeBase64Strict("QUI="), "AB");
  EXPECT_EQ(*DecodeBase64Strict("QUJD"), "ABC");
  EXPECT_EQ(*DecodeBase64Strict("+/+/"), "\xfb\xff\xbf");
  struct Case {
    std::string_view in, error;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"QQ=", "invalid base64 length 3: not a multiple of 4"},
           {"QQ", "invalid base64 length 2: not a multiple of 4"},
           {"Q===", "invalid base64 padding"},
           {"QQ==QQ==", "invalid base64 padding"},
           {"Q=Q=", "invalid base64 padding"},
           {"QR==", "invalid last base64 symbol 'R' (0x52) at offset 1: it has bits past the end of the data"},
           {"QUJ-", "invalid base64 symbol '-' (0x2D) at offset 3"},
           {"QU\tD", "invalid base64 symbol 0x09 at offset 2"},
       }) {
    auto r = DecodeBase64Strict(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace tessary::desktop::updates
