#include "desktop/updates/url.h"

#include <curl/curl.h>

#include <memory>

#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::updates {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

Result<std::string> Part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(u, part, &raw, 0);
  std::unique_ptr<char, TextDeleter> owned(raw);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  return std::string(raw);
}

}  // namespace

Result<ParsedUrl> ParseAbsoluteUrl(std::string_view text) {
  auto invalid = [&](std::string_view why) { return Fail(StrCat("invalid URL \"", text, "\": ", why)); };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return invalid("out of memory");
  // libcurl wants a NUL-terminated text; an embedded NUL is no URL.
  std::string owned(text);
  if (owned.find('\0') != std::string::npos) return invalid("the URL holds a NUL character");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return invalid(curl_url_strerror(rc));
  ParsedUrl out;
  auto full = Part(u.get(), CURLUPART_URL);
  auto scheme = Part(u.get(), CURLUPART_SCHEME);
  auto host = Part(u.get(), CURLUPART_HOST);
  if (!full) return invalid(full.error().Text());
  if (!scheme) return invalid(scheme.error().Text());
  if (!host) return invalid(host.error().Text());
  out.text = std::move(*full);
  out.scheme = std::move(*scheme);
  out.host = std::move(*host);
  return out;
}

}  // namespace tessary::desktop::updates
