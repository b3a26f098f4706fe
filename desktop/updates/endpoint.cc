#include "desktop/updates/endpoint.h"

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/strcat.h"
#include "desktop/updates/manifest.h"

namespace tessary::desktop::updates {

Result<std::optional<UpdateRecord>> CheckForUpdate(const std::shared_ptr<const SelfUpdater>& updater) {
  const UpdaterSettings& s = updater->settings();
  const UpdaterOptions& o = updater->options();
  auto current = SemVer::Parse(s.current_version);
  if (!current) return Fail(current.error());

  std::optional<Error> last_error;
  std::optional<UpdateManifest> manifest;
  for (const auto& endpoint : s.endpoints) {
    auto url = EndpointUrl(endpoint, s.current_version, o.platform);
    if (!url) return Fail(url.error());

    httpclient::Request req;
    req.url = url->text;
    req.headers = {{"Accept", "application/json"}, {"User-Agent", updater->UserAgent()}};
    // One byte more than the cap tells a body that is too large.
    req.max_body = o.max_manifest_bytes + 1;
    auto resp = updater->ClientFor(url->text, /*manifest=*/true).Do(Context::Background(), req);
    if (!resp) {
      updater->Log(LogLevel::kError, StrCat(kCheckFailedRecord, resp.error().Text()));
      last_error = resp.error();
      continue;
    }
    if (resp->status == 204) return std::optional<UpdateRecord>();
    if (resp->status < 200 || resp->status > 299) {
      updater->Log(LogLevel::kError, kBadStatusRecord);
      continue;
    }
    if (resp->truncated || resp->body.size() > o.max_manifest_bytes)
      return Fail(StrCat("the update endpoint's answer is larger than ", o.max_manifest_bytes, " bytes"));
    auto doc = ParseJsonDocument(resp->body);
    if (!doc) return Fail(doc.error());
    auto read = ReadManifest(*doc);
    if (!read) {
      updater->Log(LogLevel::kError, StrCat(kBadManifestRecord, read.error().Text()));
      last_error = read.error();
      continue;
    }
    last_error.reset();
    manifest = std::move(*read);
    break;
  }
  if (last_error) return Fail(*last_error);
  if (!manifest) return Fail(std::string(kNoValidRelease));

  auto offer = Decide(*manifest, *current, o.platform);
  if (!offer) return Fail(offer.error());
  if (!*offer) return std::optional<UpdateRecord>();
  return std::optional<UpdateRecord>(
      UpdateRecord{std::move((*offer)->version), std::move((*offer)->url), std::move((*offer)->signature), updater});
}

}  // namespace tessary::desktop::updates
