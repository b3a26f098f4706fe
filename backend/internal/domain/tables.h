// The domain's start-up tables: its two enumerations, the Chinese character
// sets, stop words, Markdown extensions, kind maps, the fixed time zone,
// limit messages, compiled patterns and coded errors. All are built once when
// the program starts and only read afterwards.
//
// No program calls these yet: the node, tqx and the devcloud use none of
// it. It is kept built and tested as the backend's shared vocabulary.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/internal/domain/enums/enums.h"
#include "backend/pkg/errors/errors.h"

namespace re2 {
class RE2;
}

namespace tessary::domain {

// Builds every table of this file, once; called at start.
void EnsureTables();

struct IdentityVerificationStatus final
    : enums::TextEnum<IdentityVerificationStatus, 0, &EnsureTables> {
  static constexpr std::string_view kTypeName = "IdentityVerificationStatus";
  using TextEnum::TextEnum;
};
struct UploadMode final : enums::TextEnum<UploadMode, enums::kDeclaresValid, &EnsureTables> {
  static constexpr std::string_view kTypeName = "UploadMode";
  using TextEnum::TextEnum;
};
std::span<const std::string_view> IdentityVerificationStatusValues();
std::span<const std::string_view> UploadModeValues();

// Characters (code points) of everyday Chinese text in simplified forms, and
// their traditional forms with common variants.
const std::unordered_set<char32_t>& SimplifiedChineseChars();
const std::unordered_set<char32_t>& TraditionalChineseChars();
// The texts the two sets are built from.
std::string_view SimplifiedChineseText();
std::string_view TraditionalChineseText();

// English function words, lower case, apostrophes kept ("can't").
const std::unordered_set<std::string_view>& StopWords();
std::string_view StopWordText();
// Splits at runs of white space, Unicode white space included.
std::vector<std::string_view> SplitAtWhiteSpace(std::string_view text);

const std::unordered_set<std::string_view>& MarkdownExtensions();

// "document" -> "office-docx", ...; and "office-docx" -> "document", ...
const std::unordered_map<std::string_view, std::string_view>& KindAliases();
const std::unordered_map<std::string_view, std::string_view>& KindCategories();

struct FixedZone {
  std::string_view name;
  int offset_seconds;  // east of UTC; no daylight saving
};
inline constexpr FixedZone kShanghaiZone{"Asia/Shanghai", 8 * 3600};

inline constexpr int kMaxFolderDepth = 24;
inline constexpr int kMaxPathBytes = 1024;
inline constexpr int kMaxUploadGiB = 5;
const std::string& FolderDepthMessage();  // "folders nest deeper than ... 24 levels"
const std::string& PathLengthMessage();   // "the path is longer than ... 1024 bytes"
const std::string& UploadSizeMessage();   // "file exceeds the 5 GiB upload limit"

enum class PatternId {
  kUpperAlnum15To20,  // ^[0-9A-Z]{15,20}$
  kDigits8To20,       // ^[0-9]{8,20}$
  kLowerHandle,       // ^[a-z0-9][a-z0-9._@-]{0,99}$
  kFencedBlock,       // ``` ... ``` or to the end
  kInlineCode,        // `...` within a line
  kLinkTarget,        // ](...)
  kWebAddress,        // http(s)/ftp URL or www.
  kEmailLike,
  kPathLike,          // a token with a slash or backslash
  kIdentifier,        // ^[A-Za-z][\w-]{0,63}$
  kMobileNumber,      // ^1[3-9][0-9]{9}$
  kSkillName,
};
inline constexpr size_t kPatternCount = 12;
std::string_view PatternText(PatternId id);
const re2::RE2& Pattern(PatternId id);

// A failure with a stable code that wraps one of the domain errors.
struct CodedError {
  bool flag;
  std::string_view code;
  Error wrapped;
  std::string_view message;  // empty when the record has none
};
std::span<const CodedError> CodedErrors();
const CodedError* FindCodedError(std::string_view code);

}  // namespace tessary::domain
