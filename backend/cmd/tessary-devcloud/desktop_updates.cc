#include "backend/cmd/tessary-devcloud/desktop_updates.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "backend/pkg/base64/base64.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/json/json.h"

namespace tessary::devcloud {
namespace {

// The layout of a minisign secret key (its second line, decoded): the
// signature, key-derivation and checksum algorithms, the derivation's salt
// and limits, then the key id, the Ed25519 secret key (seed and public
// key) and the checksum.
constexpr size_t kSecretKeyLen = 158;
constexpr size_t kKdfAlgAt = 2, kKeyIdAt = 54, kSeedAt = 62, kPublicAt = 94;

std::string Blake2b512(std::string_view data) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_blake2b512(),
             nullptr);
  digest.resize(len);
  return digest;
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(SystemError{"open", path, errno}.ToError());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A zip holding only a note: a package in which no installer is found.
std::string ZipWithoutInstaller() {
  return testsupport::ArchiveBuilder(testsupport::ArchiveFormat::kZip)
      .File("README.txt", "This update package holds no installer.\n")
      .Finish();
}

std::string Rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

HttpResponse Refuse(std::string_view message) {
  return HttpResponse::Json(400, json::Dump(nlohmann::json{{"code", "invalid"}, {"message", message}}));
}

}  // namespace

std::optional<UpdateFault> UpdateFaultNamed(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, UpdateFault>, 6> kNames = {{
      {"", UpdateFault::kNone},
      {"no-content", UpdateFault::kNoContent},
      {"not-found", UpdateFault::kNotFound},
      {"stall", UpdateFault::kStall},
      {"bad-signature", UpdateFault::kBadSignature},
      {"no-installer", UpdateFault::kNoInstaller},
  }};
  for (const auto& [n, f] : kNames)
    if (n == name) return f;
  return std::nullopt;
}

Result<MinisignKey> MinisignKey::Load(const std::string& path) {
  auto text = ReadWhole(path);
  if (!text) return Fail(text.error());
  auto bad = [&](std::string_view why) { return Fail(StrCat("update key ", path, ": ", why)); };
  size_t first = text->find('\n');
  if (first == std::string::npos) return bad("not a minisign secret key");
  std::string line = text->substr(first + 1, text->find('\n', first + 1) - first - 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto raw = base64::Decode(line);
  if (!raw || raw->size() != kSecretKeyLen || !raw->starts_with("Ed")) return bad("not a minisign secret key");
  if (raw->compare(kKdfAlgAt, 2, std::string_view("\0\0", 2)) != 0)
    return bad("the key has a password (make it with minisign -G -W)");
  auto key = testsupport::ContentKey::FromSeed(std::string_view(*raw).substr(kSeedAt, 32));
  if (!key) return Fail(key.error());
  // The public half kept in the file must be the seed's.
  if (key->PublicBase64() != base64::Encode(std::string_view(*raw).substr(kPublicAt, 32))) return bad("the key is damaged");
  return MinisignKey(raw->substr(kKeyIdAt, 8), std::move(*key));
}

std::string MinisignKey::Sign(std::string_view data, std::string_view trusted_comment) const {
  // ContentKey signs in base64.
  const std::string signature = base64::Decode(key_.Sign(Blake2b512(data))).value_or("");
  const std::string global = base64::Decode(key_.Sign(StrCat(signature, trusted_comment))).value_or("");
  return StrCat("untrusted comment: signature from the tessary-devcloud update key\n", base64::Encode(StrCat("ED", key_id_, signature)),
                "\ntrusted comment: ", trusted_comment, "\n", base64::Encode(global), "\n");
}

DesktopUpdates::DesktopUpdates(Server& server, Content& content, MinisignKey key)
    : server_(server), content_(content), key_(std::move(key)) {
  server_.Route("GET", std::string(kDesktopManifestPath), [this](const HttpRequest&) { return Answer(); });
  server_.Route("POST", std::string(kDevUpdatePath), [this](const HttpRequest& r) { return Control(r); });
}

void DesktopUpdates::Offer(DesktopOffer offer) {
  std::string manifest;
  if (!offer.version.empty()) {
    const std::string name = offer.file_name.empty() ? StrCat("Tessary-", offer.version, ".zip") : offer.file_name;
    std::string bytes = offer.fault == UpdateFault::kNoInstaller ? ZipWithoutInstaller() : std::move(offer.package);
    std::string tampered;
    if (offer.fault == UpdateFault::kBadSignature) tampered = StrCat(bytes, "tampered");
    const std::string signature =
        key_.Sign(offer.fault == UpdateFault::kBadSignature ? tampered : bytes,
                  StrCat("timestamp:", std::time(nullptr), "\tfile:", name, "\tversion:", offer.version));
    uint64_t generation;
    {
      std::lock_guard g(mu_);
      generation = ++generation_;
    }
    // A path of its own for every offer, so faults of an earlier one stay
    // with it.
    const std::string path = StrCat(kDesktopPackagesPath, generation, "/", name);
    const size_t half = bytes.size() / 2;
    content_.File(path, std::move(bytes));
    if (offer.fault == UpdateFault::kStall) content_.Script(path, Fault{.kind = Fault::Kind::kStall, .after = half, .times = 0});
    nlohmann::ordered_json m = {
        {"version", offer.version},
        {"notes", "A build offered by tessary-devcloud."},
        {"pub_date", Rfc3339Now()},
        {"platforms", {{std::string(kDesktopPlatformKey), {{"url", server_.Origin() + path}, {"signature", base64::Encode(signature)}}}}},
    };
    manifest = json::Dump(m);
  }
  std::lock_guard g(mu_);
  fault_ = offer.fault;
  manifest_ = std::move(manifest);
}

std::string DesktopUpdates::Manifest() const {
  std::lock_guard g(mu_);
  return manifest_;
}

HttpResponse DesktopUpdates::Answer() const {
  std::lock_guard g(mu_);
  if (fault_ == UpdateFault::kNotFound) return HttpResponse::Json(404, R"({"error":"not found"})");
  if (fault_ == UpdateFault::kNoContent || manifest_.empty()) return HttpResponse::Empty(204);
  return HttpResponse::Json(200, manifest_);
}

HttpResponse DesktopUpdates::Control(const HttpRequest& request) {
  auto body = json::ParseFirst(request.body);
  if (!body || !body->is_object()) return Refuse("the body is no JSON object");
  DesktopOffer offer;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto it = body->find(key);
    if (it == body->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  offer.version = text("version").value_or("");
  offer.file_name = text("file_name").value_or("");
  auto fault = UpdateFaultNamed(text("fault").value_or(""));
  if (!fault) return Refuse(StrCat("unknown fault \"", text("fault").value_or(""), "\""));
  offer.fault = *fault;
  if (auto path = text("package")) {
    auto bytes = ReadWhole(*path);
    if (!bytes) return Refuse(bytes.error().Text());
    offer.package = std::move(*bytes);
  }
  Offer(std::move(offer));
  std::string now = Manifest();
  return HttpResponse::Json(200, now.empty() ? "{}" : now);
}

Result<std::unique_ptr<DesktopUpdates>> ServeDesktopUpdates(Server& server, Content& content,
                                                            const DesktopUpdateOptions& options) {
  if (options.key_file.empty()) return std::unique_ptr<DesktopUpdates>();
  auto key = MinisignKey::Load(options.key_file);
  if (!key) return Fail(key.error());
  auto updates = std::make_unique<DesktopUpdates>(server, content, std::move(*key));
  if (!options.package_file.empty()) {
    if (options.version.empty()) return Fail("an update package needs its version (-update-version)");
    auto bytes = ReadWhole(options.package_file);
    if (!bytes) return Fail(bytes.error());
    updates->Offer(DesktopOffer{.version = options.version, .package = std::move(*bytes)});
  }
  return updates;
}

}  // namespace tessary::devcloud
