// Languages of the domain: their display names, and the language of each
// user locale.
//
// No program calls these yet: the node, tqx and the devcloud use none of
// it. It is kept built and tested as the backend's shared vocabulary.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/internal/domain/enums/enums.h"

namespace tessary::domain {

// A language tag such as "zh-CN" or "en".
class Language {
 public:
  Language() = default;
  explicit Language(std::string value) : value_(std::move(value)) {}

  const std::string& Value() const { return value_; }
  // "Simplified Chinese (zh-CN)" and so on; empty for a tag the table lacks.
  std::string_view Name() const;

  friend bool operator==(const Language&, const Language&) = default;

 private:
  std::string value_;
};

struct LanguageName {
  std::string_view language;
  std::string_view name;
};
// The language name table, in table order.
std::span<const LanguageName> LanguageNames();

// The language of a locale ("en-US" speaks "en"), or none for a locale the
// table lacks.
std::optional<Language> LanguageOfLocale(const enums::Locale& locale);

}  // namespace tessary::domain
