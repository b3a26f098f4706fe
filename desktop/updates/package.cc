#include "desktop/updates/package.h"

#include <boost/beast/core/string.hpp>

#include <charconv>

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/strcat.h"
#include "desktop/updates/minisign.h"
#include "desktop/updates/url.h"

namespace tessary::desktop::updates {
std::optional<uint64_t> AnnouncedSize(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

Status verify_update_package(const UpdateRecord& record, std::string_view bytes) {
  return VerifyMinisign(record.updater->settings().pubkey, record.signature, bytes, record.version);
}

Result<std::string> download_update_package(const UpdateRecord& record, const ChunkFn& on_chunk,
                                            const EndFn& on_end) {
  const SelfUpdater& updater = *record.updater;
  if (auto url = ParseAbsoluteUrl(record.download_url); !url || url->scheme != "https")
    updater.Log(LogLevel::kWarn,
                StrCat("the update download URL ", record.download_url, " does not use the `https` protocol"));

  const uint64_t cap = updater.options().max_package_bytes;
  httpclient::Request req;
  req.url = record.download_url;
  req.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", updater.UserAgent()}};

  int status = 0;
  std::optional<uint64_t> announced;
  std::optional<Error> refused;
  std::string bytes;
  httpclient::StreamHandlers h;
  h.on_head = [&](int code, const std::vector<std::pair<std::string, std::string>>& headers) {
    status = code;
    if (code < 200 || code > 299) return false;  // the body is not read
    for (const auto& [name, value] : headers) {
      if (boost::beast::iequals(name, "Content-Length")) {
        announced = AnnouncedSize(value);
        break;
      }
    }
    if (announced && *announced > cap) {
      refused = Error::New(StrCat("the update package announces ", *announced, " bytes, more than the ", cap,
                                  " bytes an update may have"));
      return false;
    }
    return true;
  };
  h.on_data = [&](std::string_view piece) {
    if (bytes.size() + piece.size() > cap) {
      refused = Error::New(StrCat("the update package is larger than the ", cap, " bytes an update may have"));
      return false;
    }
    if (on_chunk) on_chunk(piece.size(), announced);
    bytes.append(piece);
    return true;
  };
  auto done = updater.ClientFor(record.download_url, /*manifest=*/false).Stream(Context::Background(), req, h);
  if (!done) return Fail(done.error());
  if (refused) return Fail(*refused);
  if (status < 200 || status > 299) {
    std::string_view reason = ReasonPhrase(status);
    return Fail(StrCat("`", kBadStatus, status, " ", reason.empty() ? kUnknownStatus : reason, "`"));
  }
  if (on_end) on_end();
  if (auto ok = verify_update_package(record, bytes); !ok) return Fail(ok.error());
  return bytes;
}

}  // namespace tessary::desktop::updates
