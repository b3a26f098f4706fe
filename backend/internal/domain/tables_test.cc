// The domain tables: the registry and handler invariants over every
// enumeration, the counts the tables must have, and their edge cases.
#include "backend/internal/domain/tables.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>

#include "backend/internal/domain/enums/enums.h"
#include "backend/internal/domain/enums/sort/sort.h"
#include "backend/internal/domain/errors.h"
#include "backend/internal/domain/jsonopt/jsonopt.h"
#include "backend/internal/domain/language.h"
#include "backend/internal/domain/sandboxspec/sandboxspec.h"
#include "backend/internal/domain/skill.h"

namespace tessary::domain {
namespace {

template <class T>
concept HasString = requires(const T& t) { t.String(); };
template <class T>
concept HasValid = requires(const T& t) { t.Valid(); };

static_assert(HasString<enums::StopReason> && HasValid<enums::StopReason>);
static_assert(HasString<enums::ApplicationPreviewStatus> && !HasValid<enums::ApplicationPreviewStatus>);
static_assert(!HasString<enums::ApplicationFrontendMode> && !HasValid<enums::ApplicationFrontendMode>);
static_assert(!HasString<enums::sort::ContextBudgetRecordSortField>);
static_assert(HasValid<UploadMode> && !HasValid<IdentityVerificationStatus>);

TEST(EnumTablesTest, RegistryHoldsEveryHandler) {
  EXPECT_EQ(enums::Specs().size(), 156u);
  EXPECT_EQ(enums::sort::Specs().size(), 9u);
  // Other tests may register a handler of their own; it is the only extra.
  EXPECT_EQ(enums::RegisteredHandlers() - (enums::FindHandler("ClashingForTest") ? 1 : 0), 167u);
  size_t strings = 0, valids = 0;
  for (const auto& s : enums::Specs()) {
    strings += enums::DeclaresMethod(s.methods, "String");
    valids += enums::DeclaresMethod(s.methods, "Valid");
  }
  EXPECT_EQ(strings, 47u);
  EXPECT_EQ(valids, 103u);
  EXPECT_EQ(enums::Specs().front().type, "ApplicationPreviewStatus");
  EXPECT_EQ(enums::Specs().back().type, "TeamInvitationState");

  std::set<std::string_view> types;
  auto check = [&](const enums::EnumSpec& s) {
    EXPECT_TRUE(types.insert(s.type).second) << s.type;
    const enums::EnumHandler* h = enums::FindHandler(s.type);
    ASSERT_NE(h, nullptr) << s.type;
    EXPECT_EQ(h->type, s.type);
    ASSERT_FALSE(s.values.empty()) << s.type;
    ASSERT_TRUE(std::equal(h->values.begin(), h->values.end(), s.values.begin(), s.values.end())) << s.type;
    EXPECT_EQ(h->marshalMap.size(), s.values.size()) << s.type;
    for (std::string_view v : s.values) {
      const std::string name = enums::GraphQLEnumName(v);
      EXPECT_EQ(h->marshalMap.at(v), "\"" + name + "\"") << s.type;
      // With no two values sharing a name in these tables, every name
      // leads back to its own value.
      EXPECT_EQ(h->unmarshalMap.at(name), v) << s.type;
    }
  };
  for (const auto& s : enums::Specs()) check(s);
  for (const auto& s : enums::sort::Specs()) check(s);
  check({"IdentityVerificationStatus", "", IdentityVerificationStatusValues()});
  check({"UploadMode", "Valid", UploadModeValues()});
  EXPECT_EQ(types.size(), 167u);
}

TEST(EnumTablesTest, GraphQLNames) {
  EXPECT_EQ(enums::GraphQLEnumName("zh-CN"), "ZH_CN");
  EXPECT_EQ(enums::GraphQLEnumName("image_point"), "IMAGE_POINT");
  EXPECT_EQ(enums::GraphQLEnumName("p995"), "P995");
  const enums::EnumHandler& locale = enums::Locale::Handler();
  EXPECT_EQ(locale.marshalMap.at("zh-CN"), "\"ZH_CN\"");
  EXPECT_EQ(locale.unmarshalMap.at("ZH_CN"), "zh-CN");
  EXPECT_FALSE(locale.unmarshalMap.contains("zh-CN"));  // no invented values
  EXPECT_FALSE(locale.unmarshalMap.contains("FR_FR"));
  EXPECT_EQ(enums::TeamInvitationState::Handler().marshalMap.at("not_for_you"), "\"NOT_FOR_YOU\"");

  // A name shared by two values goes to the later one.
  static constexpr std::string_view clash[] = {"a-b", "a_b", "c"};
  const enums::EnumHandler& h = enums::NewHandler("ClashingForTest", clash);
  EXPECT_EQ(h.unmarshalMap.at("A_B"), "a_b");
  EXPECT_EQ(h.unmarshalMap.size(), 2u);
  EXPECT_EQ(h.marshalMap.at("a-b"), "\"A_B\"");
  // A second registration of a type replaces the first; the first stays
  // valid for whoever holds it.
  const size_t count = enums::RegisteredHandlers();
  static constexpr std::string_view again[] = {"d"};
  const enums::EnumHandler& h2 = enums::NewHandler("ClashingForTest", again);
  EXPECT_EQ(enums::RegisteredHandlers(), count);
  EXPECT_EQ(enums::FindHandler("ClashingForTest"), &h2);
  EXPECT_EQ(h.values.size(), 3u);
}

TEST(EnumTablesTest, TypedValues) {
  EXPECT_EQ(enums::StopReason("model_key_quota").String(), "model_key_quota");
  EXPECT_TRUE(enums::StopReason("model_key_quota").Valid());
  EXPECT_FALSE(enums::StopReason("model-key-quota").Valid());
  EXPECT_TRUE(UploadMode("folder").Valid());
  EXPECT_FALSE(UploadMode("Folder").Valid());

  using enums::sort::WebSearchKeySortField;
  EXPECT_EQ(WebSearchKeySortField("remaining").String(), "credit_remaining");
  EXPECT_EQ(WebSearchKeySortField("usage").String(), "credit_usage");
  EXPECT_EQ(WebSearchKeySortField("limit").String(), "credit_limit");
  EXPECT_EQ(WebSearchKeySortField("status").String(), "status");
  EXPECT_EQ(enums::sort::UsageSortField("status").String(), "status");
  EXPECT_EQ(enums::sort::ModerationSortField::Handler().values, std::vector<std::string_view>{"created_at"});

  const auto& general = enums::BindingEvalGeneralKeys();
  const auto& image = enums::BindingEvalImageKeys();
  ASSERT_EQ(general.size(), 11u);
  ASSERT_EQ(image.size(), 5u);
  EXPECT_EQ(general.front().Value(), "connect");
  EXPECT_EQ(general.back().Value(), "fingerprint");
  EXPECT_EQ(image.front().Value(), "image_generate");
  EXPECT_EQ(image.back().Value(), "image_tuning");
  EXPECT_EQ(enums::BindingEvalItemKey::Handler().values.size(), 16u);

  const auto& sizes = enums::SizeLabels();
  EXPECT_EQ(sizes.size(), 4u);
  EXPECT_EQ(sizes.at("512"), 512);
  EXPECT_EQ(sizes.at("2K"), 2048);
  EXPECT_EQ(sizes.at("3K"), 3072);
  EXPECT_EQ(sizes.at("4K"), 3840);
}

TEST(DomainTablesTest, Languages) {
  EXPECT_EQ(LanguageNames().size(), 6u);
  EXPECT_EQ(Language("zh-HK").Name(), "Traditional Chinese as written in Hong Kong (zh-HK)");
  EXPECT_EQ(Language("en").Name(), "English (en)");
  EXPECT_EQ(Language("fr").Name(), "");
  for (std::string_view v : enums::Locale::Handler().values) {
    auto lang = LanguageOfLocale(enums::Locale(std::string(v)));
    ASSERT_TRUE(lang) << v;
    EXPECT_FALSE(lang->Name().empty()) << v;
  }
  EXPECT_EQ(LanguageOfLocale(enums::Locale("en-US"))->Value(), "en");
  EXPECT_EQ(LanguageOfLocale(enums::Locale("zh-TW"))->Value(), "zh-TW");
  EXPECT_FALSE(LanguageOfLocale(enums::Locale("en-GB")));
}

TEST(DomainTablesTest, CharacterAndWordSets) {
  EXPECT_EQ(SimplifiedChineseText().size(), 1818u);
  EXPECT_EQ(TraditionalChineseText().size(), 1944u);
  EXPECT_EQ(SimplifiedChineseChars().size(), 606u);
  EXPECT_EQ(TraditionalChineseChars().size(), 648u);
  EXPECT_TRUE(SimplifiedChineseText().starts_with("个们这说时会来对发经为学国过还没"));
  EXPECT_TRUE(TraditionalChineseText().starts_with("個們這說説時會來對發髮經為爲學國"));
  EXPECT_TRUE(SimplifiedChineseChars().contains(U'国'));
  EXPECT_TRUE(TraditionalChineseChars().contains(U'髮'));
  for (char32_t c : SimplifiedChineseChars()) EXPECT_FALSE(TraditionalChineseChars().contains(c)) << int(c);

  EXPECT_EQ(StopWordText().size(), 414u);
  EXPECT_EQ(StopWords().size(), 90u);
  for (std::string_view w : {"the", "a", "can't", "let's", "you're", "please"}) EXPECT_TRUE(StopWords().contains(w)) << w;
  EXPECT_FALSE(StopWords().contains("cant"));
  EXPECT_EQ(SplitAtWhiteSpace("  a\u3000b\u00a0c\t\nd\u2029"), (std::vector<std::string_view>{"a", "b", "c", "d"}));
  EXPECT_TRUE(SplitAtWhiteSpace(" \t").empty());

  EXPECT_EQ(MarkdownExtensions(), (std::unordered_set<std::string_view>{".md", ".markdown", ".mdown", ".mkd"}));
  EXPECT_EQ(KindAliases().at("slides"), "office-pptx");
  EXPECT_EQ(KindAliases().size(), 3u);
  EXPECT_EQ(KindCategories().at("data-analysis"), "analysis");
  EXPECT_EQ(KindCategories().size(), 5u);
  EXPECT_EQ(kShanghaiZone.name, "Asia/Shanghai");
  EXPECT_EQ(kShanghaiZone.offset_seconds, 28800);
  EXPECT_EQ(FolderDepthMessage(), "folders nest deeper than the project limit of 24 levels");
  EXPECT_EQ(PathLengthMessage(), "the path is longer than the project limit of 1024 bytes");
  EXPECT_EQ(UploadSizeMessage(), "file exceeds the 5 GiB upload limit");
}

TEST(DomainTablesTest, Patterns) {
  using P = PatternId;
  struct Case {
    P id;
    std::string text;
    bool full;  // whole-text match, else a match anywhere
    bool match;
  };
  const Case cases[] = {
      {P::kUpperAlnum15To20, "ABCDEF123456789", true, true},
      {P::kUpperAlnum15To20, "ABCDEF12345678", true, false},
      {P::kUpperAlnum15To20, "abcdef123456789", true, false},
      {P::kDigits8To20, "12345678", true, true},
      {P::kDigits8To20, "123456789012345678901", true, false},
      {P::kLowerHandle, "a.b_c@d-e", true, true},
      {P::kLowerHandle, ".abc", true, false},
      {P::kFencedBlock, "```a\nb```", true, true},
      {P::kFencedBlock, "```open to the end\nstill", true, true},
      {P::kInlineCode, "say `x` now", false, true},
      {P::kInlineCode, "`a\nb`", false, false},
      {P::kLinkTarget, "[t](http://a/b)", false, true},
      {P::kWebAddress, "see HTTPS://x.y/z", false, true},
      {P::kWebAddress, "go to www.example.com", false, true},
      {P::kWebAddress, "awww.example.com", false, false},
      {P::kEmailLike, "mail a@b.c now", false, true},
      {P::kPathLike, "in a\\b", false, true},
      {P::kPathLike, "plain words", false, false},
      {P::kIdentifier, "a" + std::string(63, '_'), true, true},
      {P::kIdentifier, "a" + std::string(64, '_'), true, false},
      {P::kIdentifier, "1abc", true, false},
      {P::kMobileNumber, "13812345678", true, true},
      {P::kMobileNumber, "12812345678", true, false},
      {P::kSkillName, "pdf-tools", true, true},
      {P::kSkillName, "x--y", true, false},
  };
  for (size_t i = 0; i < kPatternCount; ++i) EXPECT_TRUE(Pattern(static_cast<P>(i)).ok()) << PatternText(static_cast<P>(i));
  for (const auto& c : cases) {
    const re2::RE2& re = Pattern(c.id);
    const bool got = c.full ? re2::RE2::FullMatch(c.text, re) : re2::RE2::PartialMatch(c.text, re);
    EXPECT_EQ(got, c.match) << PatternText(c.id) << " ~ " << c.text;
  }
  EXPECT_EQ(PatternText(P::kSkillName), kSkillNamePattern);
  EXPECT_EQ(PatternText(P::kWebAddress), R"((?i)\b(?:https?|ftp)://\S+|\bwww\.\S+)");
}

TEST(DomainTablesTest, CodedErrors) {
  ASSERT_EQ(CodedErrors().size(), 12u);
  std::set<std::string_view> codes;
  for (const auto& e : CodedErrors()) EXPECT_TRUE(codes.insert(e.code).second) << e.code;
  const CodedError* suspended = FindCodedError("application_suspended");
  ASSERT_NE(suspended, nullptr);
  EXPECT_TRUE(suspended->flag);
  EXPECT_EQ(suspended->wrapped, Conflict());
  const CodedError* voice = FindCodedError("voiceprint_consent_required");
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(voice->wrapped, PermissionDenied());
  EXPECT_NE(voice->message.find("in Library → Voices, where"), std::string_view::npos);
  EXPECT_TRUE(voice->message.ends_with("the speaker's consent."));
  EXPECT_EQ(FindCodedError("member_points_cap_reached")->wrapped, InsufficientCredits());
  EXPECT_TRUE(FindCodedError("oauth_state_invalid")->flag);
  EXPECT_TRUE(FindCodedError("step_up_required")->message.empty());
  EXPECT_EQ(FindCodedError("nope"), nullptr);
}

TEST(DomainTablesTest, SandboxSpecAndJsonOption) {
  EXPECT_EQ(sandboxspec::LoopbackAddress(), "127.0.0.1:3128");
  EXPECT_EQ(sandboxspec::JoinHostPort("::1", 8080), "[::1]:8080");
  EXPECT_EQ(sandboxspec::ProcessKind("task"), sandboxspec::ProcessKind::kTask);
  EXPECT_EQ(sandboxspec::ProcessKind::kForeground, "foreground");
  EXPECT_EQ(sandboxspec::ProcessKind::kService, "service");
  EXPECT_TRUE(jsonopt::Options().deterministic);
}

}  // namespace
}  // namespace tessary::domain
