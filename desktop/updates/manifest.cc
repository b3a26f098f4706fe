#include "desktop/updates/manifest.h"

#include "backend/pkg/errors/strcat.h"
#include "desktop/updates/rfc3339.h"

namespace tessary::desktop::updates {
namespace {

using Json = nlohmann::json;
using Path = std::vector<std::string>;

std::string_view KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "binary";
    default: return "number";
  }
}

Error TypeError(const Json& v, std::string_view expected, std::string_view field) {
  return Error::New(StrCat("invalid type: ", KindOf(v), ", expected ", expected, " for `", field, "`"));
}

// nlohmann's texts begin with "[json.exception.parse_error.101] ".
std::string ReaderText(const std::exception& e) {
  std::string_view t = e.what();
  if (t.starts_with("[json.exception.")) {
    if (size_t end = t.find("] "); end != std::string_view::npos) t.remove_prefix(end + 2);
  }
  return std::string(t);
}

// The member `key` of `obj`; nullptr when absent.
const Json* Member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A string member, or nothing for absent and null.
Result<std::optional<std::string>> OptionalString(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Fail(TypeError(*v, "a string", key));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::string>> OptionalUrl(const Json& obj, std::string_view key) {
  auto text = OptionalString(obj, key);
  if (!text || !*text) return text;
  auto url = ParseAbsoluteUrl(**text);
  if (!url) return Fail(url.error());
  return std::optional<std::string>(std::move(url->text));
}

Status NoRepeats(const JsonDocument& doc, Path at, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    Path p = at;
    p.emplace_back(k);
    if (doc.repeated.contains(p)) return Fail(StrCat("duplicate field `", k, "`"));
  }
  return {};
}

Result<PlatformEntry> ReadEntry(const JsonDocument& doc, const std::string& key, const Json& v) {
  if (!v.is_object()) return Fail(TypeError(v, "a platform entry (an object)", key));
  if (auto st = NoRepeats(doc, {"platforms", key}, {"url", "signature"}); !st) return Fail(st.error());
  PlatformEntry e;
  for (std::string_view field : {"url", "signature"}) {
    const Json* m = Member(v, field);
    if (m == nullptr) return Fail(StrCat("missing field `", field, "`"));
    if (!m->is_string()) return Fail(TypeError(*m, "a string", field));
  }
  auto url = ParseAbsoluteUrl(v["url"].get<std::string>());
  if (!url) return Fail(url.error());
  e.url = std::move(url->text);
  e.signature = v["signature"].get<std::string>();
  return e;
}

std::string PercentEncodeVersion(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (c <= 0x1F || c == 0x7F || c == '+' || c > 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

Result<JsonDocument> ParseJsonDocument(std::string_view body) {
  struct Frame {
    Path path;
    std::set<std::string> keys;
    std::string last_key;
    bool array = false;
  };
  JsonDocument doc;
  std::vector<Frame> stack;
  auto open = [&](bool array) {
    Frame f;
    if (!stack.empty()) {
      f.path = stack.back().path;
      f.path.push_back(stack.back().array ? "[]" : stack.back().last_key);
    }
    f.array = array;
    stack.push_back(std::move(f));
  };
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open(false); break;
      case Json::parse_event_t::array_start: open(true); break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end: stack.pop_back(); break;
      case Json::parse_event_t::key: {
        Frame& f = stack.back();
        f.last_key = parsed.get<std::string>();
        if (!f.keys.insert(f.last_key).second) {
          Path p = f.path;
          p.push_back(f.last_key);
          doc.repeated.insert(std::move(p));
        }
        break;
      }
      case Json::parse_event_t::value: break;
    }
    return true;
  };
  try {
    doc.value = Json::parse(body.begin(), body.end(), watch);
  } catch (const std::exception& e) {
    return Fail(ReaderText(e));
  }
  return doc;
}

Result<UpdateManifest> ReadManifest(const JsonDocument& doc) {
  const Json& top = doc.value;
  if (!top.is_object()) return Fail(StrCat("invalid type: ", KindOf(top), ", expected the update manifest (an object)"));
  if (auto st = NoRepeats(doc, {}, {"version", "name", "notes", "pub_date", "platforms", "url", "signature"}); !st)
    return Fail(st.error());
  const Json* version = Member(top, "version");
  const Json* name = Member(top, "name");
  if (version != nullptr && name != nullptr) return Fail("duplicate field `version`");
  if (version == nullptr) version = name;
  if (version == nullptr) return Fail("missing field `version`");
  if (!version->is_string()) return Fail(TypeError(*version, "a string", "version"));

  UpdateManifest m;
  auto parsed = SemVer::Parse(StripLeadingV(version->get_ref<const std::string&>()));
  if (!parsed) return Fail(parsed.error());
  m.version = std::move(*parsed);

  auto notes = OptionalString(top, "notes");
  if (!notes) return Fail(notes.error());
  m.notes = std::move(*notes);

  auto date = OptionalString(top, "pub_date");
  if (!date) return Fail(date.error());
  if (*date) {
    if (auto st = CheckRfc3339DateTime(**date); !st) return Fail(StrCat(kBadPubDate, st.error().Text()));
  }
  m.pub_date = std::move(*date);

  if (const Json* p = Member(top, "platforms"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) return Fail(TypeError(*p, "an object", "platforms"));
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [key, value] : p->items()) {
      auto e = ReadEntry(doc, key, value);
      if (!e) return Fail(e.error());
      entries.emplace(key, std::move(*e));
    }
    m.platforms = std::move(entries);
  }

  auto url = OptionalUrl(top, "url");
  if (!url) return Fail(url.error());
  m.url = std::move(*url);
  auto signature = OptionalString(top, "signature");
  if (!signature) return Fail(signature.error());
  m.signature = std::move(*signature);

  if (!m.platforms) {
    if (!m.url) return Fail(std::string(kNoUrl));
    if (!m.signature) return Fail(std::string(kNoSignature));
  }
  return m;
}

Result<ParsedUrl> EndpointUrl(std::string_view endpoint, std::string_view current_version,
                              const PlatformTruth& truth) {
  std::string text(endpoint);
  const std::string version = PercentEncodeVersion(current_version);
  for (std::string_view open : {"%7B%7B", "{{"}) {
    std::string_view close = open == "{{" ? "}}" : "%7D%7D";
    ReplaceAll(text, StrCat(open, "current_version", close), version);
    ReplaceAll(text, StrCat(open, "target", close), truth.target);
    ReplaceAll(text, StrCat(open, "arch", close), truth.arch);
    ReplaceAll(text, StrCat(open, "bundle_type", close), truth.bundle_type);
  }
  return ParseAbsoluteUrl(text);
}

Result<std::optional<Offer>> Decide(const UpdateManifest& m, const SemVer& current, const PlatformTruth& truth) {
  if (Compare(m.version, current) <= 0) return std::optional<Offer>();
  std::vector<std::string> keys = PlatformKeys(truth);
  if (!m.platforms) return std::optional<Offer>(Offer{m.version.Text(), *m.url, *m.signature});
  for (const auto& key : keys) {
    if (auto it = m.platforms->find(key); it != m.platforms->end())
      return std::optional<Offer>(Offer{m.version.Text(), it->second.url, it->second.signature});
  }
  return Fail(NoMatchingPlatformText(keys));
}

std::string NoMatchingPlatformText(const std::vector<std::string>& keys) {
  std::string list;
  for (const auto& k : keys) list += StrCat(list.empty() ? "" : ", ", "\"", k, "\"");
  return StrCat("None of the fallback platforms `[", list, "]` were found in the response `platforms` object");
}

}  // namespace tessary::desktop::updates
