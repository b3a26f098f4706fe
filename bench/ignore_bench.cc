// Ignore matching as a folder walk does it: the default project policy (the
// protected block and the editable defaults) plus a 200-rule .gitignore,
// asked about 100,000 paths. The reference figure is the same verdicts from
// a plain pass over every rule, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "backend/internal/domain/project_ignore.h"

namespace {

using tessary::domain::DefaultIgnorePolicy;
using tessary::domain::IgnoreFile;
using tessary::domain::IgnoreRuleList;
using tessary::domain::MatchProjectIgnoreRules;
using tessary::domain::ParseIgnoreFile;
using tessary::domain::ProjectIgnorePolicy;
using tessary::domain::ProtectedIgnoreRules;

// A .gitignore of the kind real repositories carry: extensions, folder
// names, anchored paths, globstars, classes and a few re-inclusions.
std::string Gitignore() {
  static const char* const kRules[] = {
      "*.log", "*.tmp", "*.temp", "*.bak", "*.swp", "*.swo", "*~", "*.orig", "*.rej", "*.pid",
      "*.seed", "*.pid.lock", "*.lcov", "*.tgz", "*.zip", "*.tar.gz", "*.rar", "*.7z", "*.dmg", "*.iso",
      "*.jar", "*.war", "*.ear", "*.nar", "*.so", "*.dylib", "*.dll", "*.exe", "*.out", "*.app",
      "*.a", "*.lib", "*.lo", "*.la", "*.slo", "*.ko", "*.elf", "*.ilk", "*.map", "*.exp",
      "*.gch", "*.pch", "*.mod", "*.smod", "*.idb", "*.pdb", "*.egg", "*.egg-info/", "*.manifest", "*.spec",
      "*.py[cod]", "*$py.class", "*.cover", "*.mo", "*.pot", "*.sage.py", "*.ipynb_checkpoints", "*.sqlite3",
      "*.db-journal", "*.sublime-workspace", "*.sublime-project", "*.code-workspace", "*.iml", "*.ipr", "*.iws",
      "*.DS_Store", "*.env.local", "*.env.*.local", "*.tsbuildinfo", "*.pem", "*.key", "*.crt", "*.p12",
      "*.mobileprovision", "*.xcuserstate", "*.xcscmblueprint", "*.xccheckout", "*.hmap",
      "*.ipa", "*.dSYM.zip", "*.dSYM", "*.apk", "*.aab", "*.ap_", "*.dex", "*.keystore", "*.jks",
      "*.blend1", "*.blend2", "*.psd~", "*.kra~", "*.cache", "*.sassc", "*.css.map", "*.js.map", "*.min.js.map",
      "*.stackdump", "[Dd]esktop.ini", "$RECYCLE.BIN/", "*.cab", "*.msi", "*.msix", "*.msm", "*.msp", "*.lnk",
      "node_modules/", "jspm_packages/", "bower_components/", "web_modules/", ".npm", ".yarn-integrity",
      ".env", ".env.test", ".cache", ".parcel-cache", ".next", "out/", ".nuxt", ".vuepress/dist",
      ".serverless/", ".fusebox/", ".dynamodb/", ".tern-port", ".vscode-test", ".pnp.*", "lib-cov",
      "coverage", ".nyc_output", ".grunt", "build/Release", "logs", "pids", "__pycache__/",
      ".Python", "develop-eggs/", "downloads/", "eggs/", ".eggs/", "parts/", "sdist/", "var/", "wheels/",
      "share/python-wheels/", "MANIFEST", "pip-log.txt", "pip-delete-this-directory.txt", "htmlcov/",
      ".tox/", ".nox/", ".coverage", ".coverage.*", "nosetests.xml", "coverage.xml", ".hypothesis/",
      ".pytest_cache/", "cover/", "instance/", ".webassets-cache", ".scrapy", "docs/_build/",
      ".pybuilder/", "target/", "profile_default/", "ipython_config.py", ".pdm.toml", "__pypackages__/",
      "celerybeat-schedule", "celerybeat.pid", ".venv", "env/", "venv/", "ENV/", "env.bak/", "venv.bak/",
      ".spyderproject", ".spyproject", ".ropeproject", "/site", ".mypy_cache/", ".dmypy.json", ".pyre/",
      ".pytype/", "cython_debug/", "/build/", "/dist/", "/tmp/", "/out-tsc", "/bazel-out", "**/generated/**",
      "**/obj/Debug/", "**/obj/Release/", "docs/api/**/*.html", "src/**/*.gen.go", "third_party/**/BUILD",
      "!.vscode/settings.json", "!.vscode/tasks.json", "!.vscode/launch.json", "!keep.log", "!/dist/keep/",
      "!src/generated/README.md",
  };
  std::string text = "# generated for the benchmark\n";
  for (const char* r : kRules) text += std::string(r) + "\n";
  return text;
}

struct PathCase {
  std::string path;
  bool folder;
};

std::vector<PathCase> Paths(size_t n) {
  static const char* const kFolders[] = {
      "src", "lib", "app", "components", "utils", "test", "tests", "docs", "core", "internal", "pkg", "api",
      "assets", "images", "build", "dist", "node_modules", "vendor", "scripts", "config", "models", "views",
      "server", "client", "common", "generated", "obj", "Debug", "tools", "examples", "cmd", "web", "static",
      "include", "third_party", "__pycache__", ".git", "target", "coverage", "logs", "data", "migrations"};
  static const char* const kStems[] = {"main", "index", "util", "helpers", "server", "client", "config", "README",
                                       "test_api", "model", "view", "router", "schema", "types", "app", "keep",
                                       "settings", "handler", "store", "worker", "parser", "Desktop", "notes"};
  static const char* const kExts[] = {"cc", "h", "go", "py", "js", "ts", "tsx", "json", "md", "txt", "log", "o",
                                      "png", "pyc", "class", "java", "rs", "toml", "yaml", "lock", "swp", "html",
                                      "css", "map", "gen.go", "sqlite3", "ini", "sh"};
  std::mt19937 rng(42);
  auto pick = [&](size_t k) { return static_cast<size_t>(rng() % k); };
  std::vector<PathCase> out;
  out.reserve(n);
  while (out.size() < n) {
    std::string p;
    const size_t depth = 1 + pick(7);
    for (size_t d = 0; d + 1 < depth; ++d) p += std::string(kFolders[pick(std::size(kFolders))]) + "/";
    const bool folder = pick(5) == 0;
    if (folder) {
      p += kFolders[pick(std::size(kFolders))];
    } else {
      p += std::string(kStems[pick(std::size(kStems))]) + "." + kExts[pick(std::size(kExts))];
    }
    out.push_back({std::move(p), folder});
  }
  return out;
}

struct Fixture {
  ProjectIgnorePolicy policy = DefaultIgnorePolicy();
  IgnoreFile gitignore = ParseIgnoreFile(Gitignore());
  std::vector<PathCase> paths = Paths(100000);
};
const Fixture& F() {
  static const Fixture f;
  return f;
}

// The verdict a walk needs: left out by the project policy, or by git.
bool Ignored(const Fixture& f, const PathCase& p) {
  if (f.policy.IgnoredEntry(p.path, p.folder)) return true;
  return MatchProjectIgnoreRules(f.gitignore.rules, p.path, p.folder).ignored;
}

bool LastMatchLinear(const IgnoreRuleList& rules, const PathCase& p) {
  bool ignored = false;
  for (const auto& r : rules.Rules())
    if ((p.folder || !r.directory) && r.pattern.Match(p.path)) ignored = !r.include;
  return ignored;
}

bool IgnoredLinear(const Fixture& f, const PathCase& p) {
  if (p.path == ".tessaryignore") return false;
  if (LastMatchLinear(ProtectedIgnoreRules(), p) || LastMatchLinear(f.policy.custom, p)) return true;
  return LastMatchLinear(f.gitignore.rules, p);
}

void SetCounters(benchmark::State& state, size_t ignored) {
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(F().paths.size());
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["per_path"] = benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["ignored"] = static_cast<double>(ignored);
}

void BM_IgnoreIndexed(benchmark::State& state) {
  const Fixture& f = F();
  size_t ignored = 0;
  for (auto _ : state) {
    ignored = 0;
    for (const auto& p : f.paths) ignored += Ignored(f, p);
    benchmark::DoNotOptimize(ignored);
  }
  SetCounters(state, ignored);
}
BENCHMARK(BM_IgnoreIndexed)->Unit(benchmark::kMillisecond);

void BM_IgnoreLinearReference(benchmark::State& state) {
  const Fixture& f = F();
  size_t ignored = 0;
  for (auto _ : state) {
    ignored = 0;
    for (const auto& p : f.paths) ignored += IgnoredLinear(f, p);
    benchmark::DoNotOptimize(ignored);
  }
  SetCounters(state, ignored);
}
BENCHMARK(BM_IgnoreLinearReference)->Unit(benchmark::kMillisecond);

void BM_CompileGitignore(benchmark::State& state) {
  const std::string text = Gitignore();
  for (auto _ : state) {
    IgnoreFile f = ParseIgnoreFile(text);
    benchmark::DoNotOptimize(f.rules.size());
  }
}
BENCHMARK(BM_CompileGitignore)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Both ways must agree on every path before either is timed.
  const Fixture& f = F();
  if (f.gitignore.rules.size() != 200) {
    std::fprintf(stderr, "ignore_bench: the .gitignore has %zu rules, not 200\n", f.gitignore.rules.size());
    return 1;
  }
  for (const auto& p : f.paths) {
    if (Ignored(f, p) != IgnoredLinear(f, p)) {
      std::fprintf(stderr, "ignore_bench: indexed and linear verdicts differ on %s\n", p.path.c_str());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
