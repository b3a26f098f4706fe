// Encoding and decoding of protobuf messages as error values, with the
// UTF-8 rule of `string` fields enforced in both directions.
//
// The C++ runtime serializes a string field holding invalid UTF-8 without
// complaint (it only logs), so the other end of the link would reject the
// frame; Encode refuses such a message up front. Decode rejects it too, and
// names the offending field instead of a bare parse failure. Protobuf's own
// log output is silenced so that it never reaches standard error.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "backend/pkg/errors/errors.h"

namespace tessary::proto {

// Nesting below the top-level message that the runtime's parser accepts
// (its default recursion limit); deeper messages could never be decoded.
inline constexpr int kMaxNesting = 100;

inline constexpr std::string_view kInvalidUTF8Text = "string field contains invalid UTF-8";
inline constexpr std::string_view kCannotParseText = "proto: cannot parse invalid wire-format data";
inline constexpr std::string_view kRecursionText = "proto: exceeded maximum recursion depth";
inline constexpr std::string_view kCannotSerializeText = "proto: cannot serialize message";

// Sentinels; the errors returned below wrap one of them.
const Error& ErrInvalidUTF8();  // wrapped as "proto: field <full name> contains invalid UTF-8"
const Error& ErrCannotParse();
const Error& ErrRecursionDepth();
const Error& ErrCannotSerialize();

// Walks every set field of `m` (nested and repeated messages, map entries,
// extensions) and fails on the first `string` field, in field order, that
// holds invalid UTF-8; `bytes` fields are not looked at. Also fails when
// messages nest more than kMaxNesting levels below `m`. Uses no recursion
// and memory proportional to the nesting depth only.
Status CheckStrings(const google::protobuf::Message& m);

// CheckStrings, then the binary encoding.
Result<std::string> Encode(const google::protobuf::Message& m);

// Replaces the content of `*m` with the decoding of `bytes`. On failure `*m`
// is left cleared and the error is ErrCannotParse, or ErrInvalidUTF8 naming
// the field when the only fault is a string that is not UTF-8.
Status Decode(std::string_view bytes, google::protobuf::Message* m);

// Routes protobuf's log messages into nothing. Idempotent and thread-safe;
// Encode and Decode call it, so it is in force before either runs.
void SilenceProtobufLogs();

}  // namespace tessary::proto
