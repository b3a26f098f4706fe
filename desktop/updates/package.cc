#include "desktop/updates/package.h"

#include <boost/beast/core/string.hpp>

#include <charconv>
#include <new>

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/httpstatus/httpstatus.h"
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
    // Room for the announced size (within the cap) at once: a growing
    // buffer would copy the package several times over. Only a saving, so
    // a reservation the system refuses changes nothing.
    if (announced) {
      try {
        bytes.reserve(*announced);
      } catch (const std::bad_alloc&) {
      }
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
    std::string_view reason = httpstatus::ReasonPhrase(status);
    return Fail(StrCat("`", kBadStatus, status, " ", reason.empty() ? kUnknownStatus : reason, "`"));
  }
  if (on_end) on_end();
  if (auto ok = verify_update_package(record, bytes); !ok) return Fail(ok.error());
  return bytes;
}

}  // namespace tessary::desktop::updates
