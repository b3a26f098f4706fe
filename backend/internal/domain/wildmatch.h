// Gitignore-style wildcard patterns, compiled once and matched against many
// slash-separated relative paths.
//
// The pattern language: "*" matches any run of characters and "?" one
// character, neither ever crossing "/"; "[...]" is a class of one character
// (ranges, "!" or "^" to complement, the twelve POSIX names such as
// "[:alpha:]", ASCII only); "**" as a whole part matches any number of whole
// components, none included. A backslash makes the next character literal
// when it is one of \ [ ] * ? #, and is read as "/" otherwise (or when it
// stands last). A pattern with more than one part (any "/", a leading one
// included) is matched part by part against the whole path; a single-part
// pattern matches the path's last component at any depth (basename mode).
// Matching is byte-exact and case-sensitive; "?", "*" and classes step over
// whole UTF-8 characters, an invalid byte counting as one character.
//
// Matching never recurses and allocates nothing; its time is bounded by the
// pattern's length times the path's length, which keeps patterns from
// untrusted ignore files harmless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::domain {

// The strict syntax check of ignore-rule bodies. It rejects a backslash as
// the very last character, an unclosed class, a class whose first member
// (after an optional "^") is "]" or "-", a "-" in a class that does not
// stand between the two ends of a range, and a class member that is not
// valid UTF-8. Named classes are not resolved here; Compile does that.
Status CheckGlobSyntax(std::string_view pattern);

class WildcardPattern {
 public:
  // The shape of one part, so that callers holding many patterns can index
  // them by their last part instead of trying each.
  enum class Shape : uint8_t {
    kLiteral,   // exact text (NameLiteral)
    kPrefix,    // NameLiteral followed by "*"
    kSuffix,    // "*" followed by NameLiteral
    kAny,       // "*" alone: every component
    kGlobstar,  // "**" as a whole part
    kGeneral,
  };

  WildcardPattern() = default;

  // Fails on an unclosed class, an unknown class name or a class member
  // that is not valid UTF-8.
  static Result<WildcardPattern> Compile(std::string_view pattern);

  // True when `path` (relative, "/"-separated, no leading or trailing "/")
  // matches as a whole: every component for an anchored pattern, the last
  // component in basename mode.
  bool Match(std::string_view path) const;

  // True when the pattern has more than one part.
  bool Anchored() const { return anchored_; }
  // Shape and literal text of the last part.
  Shape NameShape() const;
  std::string_view NameLiteral() const;

 private:
  enum class Op : uint8_t { kLiteral, kAny, kClass, kStar };
  struct Token {
    Op op;
    uint32_t a = 0;  // literal offset or class index
    uint32_t b = 0;  // literal length
  };
  struct Part {
    uint32_t first = 0;  // tokens [first, first + count)
    uint32_t count = 0;
    uint32_t min_bytes = 0;
    Shape shape = Shape::kLiteral;
    uint32_t lit = 0;  // the literal of kLiteral, kPrefix and kSuffix
    uint32_t lit_len = 0;
  };
  struct CharClass {
    bool negate = false;
    uint64_t ascii[2] = {0, 0};
    std::vector<std::pair<char32_t, char32_t>> ranges;  // above U+007F
    void Add(char32_t lo, char32_t hi);
    bool Contains(std::string_view s, size_t i, size_t* len) const;
  };
  class Builder;

  std::string_view Lit(uint32_t off, uint32_t len) const { return std::string_view(lits_).substr(off, len); }
  bool MatchPart(const Part& p, std::string_view s) const;
  bool MatchTokens(const Part& p, std::string_view s) const;
  bool MatchAnchored(std::string_view path) const;

  std::string lits_;
  std::vector<Token> tokens_;
  std::vector<Part> parts_;
  std::vector<CharClass> classes_;
  bool anchored_ = false;
  bool has_globstar_ = false;
};

}  // namespace tessary::domain
