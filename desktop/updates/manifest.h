// The update manifest the update server answers, read strictly: exact key
// names, unknown keys ignored, a known key given twice an error (and
// `version` with its second name `name` counts as given twice), and every
// value checked (the version as a semantic version, `pub_date` as an RFC
// 3339 date-time, every `url` as an absolute URL). Also the endpoint's
// template variables and the decision on a manifest for this computer.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/pkg/errors/errors.h"
#include "desktop/updates/semver.h"
#include "desktop/updates/target.h"
#include "desktop/updates/url.h"

namespace tessary::desktop::updates {

inline constexpr std::string_view kNoUrl = "the `url` field was not set on the updater response";
inline constexpr std::string_view kNoSignature = "the `signature` field was not set on the updater response";
inline constexpr std::string_view kBadPubDate = "invalid value for `pub_date`: ";

struct PlatformEntry {
  std::string url;  // absolute, normalized
  std::string signature;
};

struct UpdateManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Set: the platform form, and `url` / `signature` below are not used.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// A JSON document with the paths of the keys its objects repeat (a path is
// the keys from the top down to the repeated one; array levels are "[]").
struct JsonDocument {
  nlohmann::json value;
  std::set<std::vector<std::string>> repeated;
};

// The whole body as one JSON value (nothing but white space may follow);
// the error is the JSON reader's text.
Result<JsonDocument> ParseJsonDocument(std::string_view body);

// The document as a manifest; the error is the reading error's text.
Result<UpdateManifest> ReadManifest(const JsonDocument& doc);

// The endpoint with its template variables replaced ("{{current_version}}"
// percent-encoded, "{{target}}", "{{arch}}", "{{bundle_type}}" as they are;
// also in their percent-encoded form "%7B%7B...%7D%7D"), then parsed.
Result<ParsedUrl> EndpointUrl(std::string_view endpoint, std::string_view current_version,
                              const PlatformTruth& truth);

// What a manifest offers this computer.
struct Offer {
  std::string version;  // canonical
  std::string url;
  std::string signature;
};

// Nothing unless the manifest's version is strictly greater than `current`;
// else the entry of the first platform key that the manifest has (the flat
// form serves every key), or the "None of the fallback platforms" error.
Result<std::optional<Offer>> Decide(const UpdateManifest& manifest, const SemVer& current,
                                    const PlatformTruth& truth);

// "None of the fallback platforms `["a", "b"]` were found in the response
// `platforms` object".
std::string NoMatchingPlatformText(const std::vector<std::string>& keys);

}  // namespace tessary::desktop::updates
