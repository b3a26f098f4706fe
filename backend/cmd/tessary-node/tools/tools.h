// The node's tools and skills for the commands it runs.
//
// Tools: at start the node copies `tqx` from beside its own program into
// {cache}/bin (only when the bytes differ) and writes the `tessary-python`
// shim there; when both are in place {cache}/bin goes first on every
// command's PATH. Every command gets the gate's URL in TESSARY_NODE.
//
// Skills: packages of files that the cloud names in its `skills` request,
// kept in {cache}/skills, one folder a package and a marker ".{name}" that
// holds the installed content hash. A request is the complete list: missing
// or outdated packages are assembled in a ".install-{n}" folder (up to 8
// downloads at once, the first failure cancelling the rest, each file
// checked against its SHA-256) and renamed into place, and every entry the
// request does not name is deleted. All file work on the skills folder goes
// through confined roots, so a package's paths never leave its folder.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cmd/tessary-node/methods.h"
#include "backend/cmd/tessary-node/services.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/pkg/log/log.h"
#include "backend/platform/root.h"
#include "tessary/worksync/v1/worksync.pb.h"

namespace tessary::node {

inline constexpr std::string_view kBinFolderName = "bin";
inline constexpr std::string_view kSkillsFolderName = "skills";
// The tool's file name beside the node program and in {cache}/bin.
inline constexpr std::string_view kToolFileName = "tqx";
inline constexpr std::string_view kPythonShimName = "tessary-python";
inline constexpr std::string_view kSkillInstallPrefix = ".install-";
inline constexpr std::string_view kLogToolsFailed = "备 tqx 失败，命令里用 tqx、tessary-python 会报找不到命令";
inline constexpr std::string_view kChecksumMismatch = "downloaded content does not match its checksum";
// Followed by the status text ("404 Not Found").
inline constexpr std::string_view kDownloadFailed = "download failed: ";
inline constexpr size_t kMaxSkillDownloads = 8;

struct ToolsOptions {
  // The folder of the node program; empty: the folder of /proc/self/exe.
  std::string program_dir;
  // Downloads of one package at once.
  size_t max_downloads = kMaxSkillDownloads;
};

class Tools {
 public:
  // Places tqx and the shim (see CopyCLI and PythonLauncher); never fails.
  // A failure is logged as a warning and leaves `bin` empty. `downloads`
  // is the node's shared download client and must outlive the tools.
  static std::unique_ptr<Tools> Create(std::string cache_dir, Gate& gate, const httpclient::Client& downloads,
                                         std::shared_ptr<const log::Logger> logger, ToolsOptions opts = {});

  // The variables the tools add to a command's environment, given that
  // environment (a list of NAME=value entries).
  std::map<std::string, std::string> Env(const std::vector<std::string>& vars);
  // {cache}/skills as a computer path, for the hello.
  std::string SkillsPath();
  // tqx was placed in {cache}/bin at start.
  bool HasTqx() const { return !bin_.empty(); }
  // The cloud method `skills`: installs the packages, with the request's
  // context.
  Status InstallSkills(const Context& ctx, const std::vector<worksync::v1::SkillPackage>& packages);
  // Deletes the installed skills (when the pairing is dropped).
  Status ClearSkills();

  // {cache}/bin when tqx and the shim were placed at start, else empty.
  const std::string& bin() const { return bin_; }
  // {cache}/skills as a native path.
  std::string SkillsDir() const;

 private:
  Tools(std::string cache, Gate& gate, const httpclient::Client& downloads, ToolsOptions opts)
      : cache_(std::move(cache)), gate_(gate), downloads_(downloads), opts_(std::move(opts)) {}

  std::string cache_;
  std::string bin_;
  Gate& gate_;
  const httpclient::Client& downloads_;
  ToolsOptions opts_;
  std::mutex installing_;  // held for the whole of InstallSkills and ClearSkills
};

// Copies {sourceDir}/tqx to {binDir}/tqx (through a temporary sibling,
// mode 0755) unless the copy already has the same bytes. Gives the copy's
// path, or "" when there is no tqx beside the node program.
Result<std::string> CopyCLI(std::string_view source_dir, std::string_view bin_dir);
// The shim's text for a tool at `toolPath`.
std::string PythonShim(std::string_view tool_path);
// Writes {binDir}/tessary-python (mode 0755, replacing it whole).
Status PythonLauncher(std::string_view bin_dir, std::string_view tool_path);

// Installs one package into `skills` (the root of {cache}/skills).
Status InstallSkill(const Context& ctx, const platform::Root& skills, const worksync::v1::SkillPackage& pkg,
                    const httpclient::Client& downloads, size_t max_downloads = kMaxSkillDownloads);
// Fetches `url` into `dest`, checking the body against `sha256` (64
// lower-case hexadecimal digits) as it streams.
Status Download(const Context& ctx, const httpclient::Client& downloads, const std::string& url,
                std::string_view sha256, const platform::Fd& dest);

// The cloud method `skills`.
MethodTable ToolMethods(Tools& t);

}  // namespace tessary::node
