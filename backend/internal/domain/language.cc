// The language name and locale tables.
#include "backend/internal/domain/language.h"

namespace tessary::domain {

namespace {

constexpr LanguageName kLanguageNames[] = {
    {"zh-CN", "Simplified Chinese (zh-CN)"},
    {"zh-TW", "Traditional Chinese as written in Taiwan (zh-TW)"},
    {"zh-HK", "Traditional Chinese as written in Hong Kong (zh-HK)"},
    {"en", "English (en)"},
    {"ja", "Japanese (ja)"},
    {"ko", "Korean (ko)"},
};

struct LocaleLanguage {
  std::string_view locale, language;
};
constexpr LocaleLanguage kLocaleLanguages[] = {
    {"zh-CN", "zh-CN"},
    {"zh-TW", "zh-TW"},
    {"zh-HK", "zh-HK"},
    {"en-US", "en"},
};

}  // namespace

std::string_view Language::Name() const {
  for (const auto& n : kLanguageNames)
    if (n.language == value_) return n.name;
  return {};
}

std::span<const LanguageName> LanguageNames() { return kLanguageNames; }

std::optional<Language> LanguageOfLocale(const enums::Locale& locale) {
  for (const auto& l : kLocaleLanguages)
    if (l.locale == locale.Value()) return Language(std::string(l.language));
  return std::nullopt;
}

}  // namespace tessary::domain
