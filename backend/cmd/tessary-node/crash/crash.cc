// Crash output and crash reports. The handlers run in a crashed process, so
// everything they call is async-signal-safe: fixed buffers, write(2), and
// backtrace()/dladdr() (both loaded and warmed up at install time).
#include "backend/cmd/tessary-node/crash/crash.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "backend/cmd/tessary-node/account/pairing.h"
#include "backend/internal/protocol/cloudapi.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/pkg/json/json.h"
#include "backend/pkg/log/log.h"
#include "backend/platform/host.h"
#include "backend/platform/io.h"
#include "backend/platform/osinfo.h"

namespace tessary::node {
namespace {

constexpr std::string_view kOpenFailed = "崩溃记录打不开，这次崩溃不上报";
constexpr std::string_view kReportFailed = "上一次崩溃的位置没报出去";
constexpr std::string_view kReportSource = "desktop-node";
constexpr auto kReportTimeout = std::chrono::seconds(30);
// A crash description is a few KiB; a larger file is read only this far.
constexpr size_t kMaxCrashFile = 16 << 20;
constexpr int kMaxFrames = 64;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// --- state shared with the handlers ----------------------------------------

std::atomic<int> g_file{-1};
std::atomic<bool> g_crashing{false};
constexpr size_t kAltStackSize = 64 * 1024;
char g_exe_name[256];  // basename of the executable, for frames without one
// The executable, opened at install: the dynamic symbols that dladdr knows
// leave out most of our own functions, its full symbol table has them.
int g_exe_fd = -1;
uintptr_t g_exe_base = 0;

// Writes into a fixed buffer and flushes it to stderr and the crash file.
class Out {
 public:
  void Str(const char* s) { Str(s, std::strlen(s)); }
  void Str(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (len_ == sizeof buf_) Flush();
      buf_[len_++] = s[i];
    }
  }
  void Hex(uintptr_t v) {
    char tmp[2 * sizeof v];
    size_t n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    Str("0x", 2);
    while (n > 0) Str(&tmp[--n], 1);
  }
  void Dec(long v) {
    char tmp[24];
    size_t n = 0;
    bool neg = v < 0;
    unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (neg) Str("-", 1);
    while (n > 0) Str(&tmp[--n], 1);
  }
  void Flush() {
    WriteAll(2);
    int fd = g_file.load();
    if (fd >= 0) WriteAll(fd);
    len_ = 0;
  }

 private:
  void WriteAll(int fd) {
    const char* p = buf_;
    size_t left = len_;
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  char buf_[4096];
  size_t len_ = 0;
};

const char* Basename(const char* path) {
  if (path == nullptr) return nullptr;
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The executable's full symbol table, mapped on first use in a crash (mmap
// and fstat are plain system calls; nothing is allocated).
struct ExeSymbols {
  const char* map = nullptr;
  size_t size = 0;
  const Elf64_Sym* syms = nullptr;
  size_t count = 0;
  const char* names = nullptr;
  size_t names_size = 0;
  bool tried = false;

  bool Within(uint64_t off, uint64_t len) const { return off <= size && len <= size - off; }

  void Load() {
    tried = true;
    struct stat st{};
    if (g_exe_fd < 0 || ::fstat(g_exe_fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) return;
    void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, g_exe_fd, 0);
    if (m == MAP_FAILED) return;
    map = static_cast<const char*>(m);
    size = static_cast<size_t>(st.st_size);
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(map);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_shentsize != sizeof(Elf64_Shdr) || !Within(eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr)))
      return;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(map + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& str = sh[sh[i].sh_link];
      if (!Within(sh[i].sh_offset, sh[i].sh_size) || !Within(str.sh_offset, str.sh_size)) return;
      syms = reinterpret_cast<const Elf64_Sym*>(map + sh[i].sh_offset);
      count = sh[i].sh_size / sizeof(Elf64_Sym);
      names = map + str.sh_offset;
      names_size = str.sh_size;
      return;
    }
  }

  // The function holding file address `addr`, and its start; null if none.
  const char* find(uintptr_t addr, uintptr_t* start) {
    if (!tried) Load();
    for (size_t i = 0; i < count; ++i) {
      const Elf64_Sym& s = syms[i];
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_size == 0) continue;
      if (addr < s.st_value || addr - s.st_value >= s.st_size) continue;
      if (s.st_name >= names_size || std::memchr(names + s.st_name, '\0', names_size - s.st_name) == nullptr) continue;
      *start = s.st_value;
      return names + s.st_name;
    }
    return nullptr;
  }
};
ExeSymbols g_symbols;

[[noreturn]] void OnTerminate();

// The header, then a function line and a location line for each frame
// from `first_pc` on (or from the start when it is not among them); the
// frames of the crash routing itself are left out.
void WriteTrace(Out& out, uintptr_t first_pc, int skip) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  int start = -1;
  for (int i = 0; i < n && first_pc != 0; ++i)
    if (reinterpret_cast<uintptr_t>(frames[i]) == first_pc) start = i;
  if (start < 0) start = skip < n ? skip : 0;
  out.Str("\nthread ");
  out.Dec(static_cast<long>(::syscall(SYS_gettid)));
  out.Str(" [running]:\n");
  bool leading = false;
  for (int i = start; i < n && i < 8 && first_pc == 0; ++i) {
    Dl_info info{};
    uintptr_t begin = 0;
    if (dladdr(frames[i], &info) == 0) continue;
    auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    if (info.dli_sname == nullptr && base == g_exe_base && g_symbols.find(reinterpret_cast<uintptr_t>(frames[i]) - base, &begin) != nullptr &&
        base + begin == reinterpret_cast<uintptr_t>(&OnTerminate))
      leading = true;
  }
  for (int i = start; i < n; ++i) {
    auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    Dl_info info{};
    bool known = dladdr(frames[i], &info) != 0;
    const char* module = known ? Basename(info.dli_fname) : nullptr;
    if (module == nullptr || *module == '\0') module = g_exe_name;
    uintptr_t base = known ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
    uintptr_t sym = known && info.dli_saddr != nullptr ? reinterpret_cast<uintptr_t>(info.dli_saddr) : base;
    const char* name = known ? info.dli_sname : nullptr;
    if (name == nullptr && known && base == g_exe_base) {
      uintptr_t start = 0;
      name = g_symbols.find(pc - base, &start);
      if (name != nullptr) sym = base + start;
    }
    if (leading) {
      // Frames up to the terminate handler are the routing's own (and a
      // sanitizer's interceptor of backtrace, in those builds).
      if (sym == reinterpret_cast<uintptr_t>(&OnTerminate)) leading = false;
      continue;
    }
    if (name != nullptr) {
      out.Str(name);
    } else {
      out.Str(module);
      out.Str(".?");
    }
    out.Str("(...)\n\t");
    out.Str(module);
    out.Str("+");
    out.Hex(pc - base);
    out.Str(":0 +");
    out.Hex(pc - sym);
    out.Str("\n");
  }
  out.Str("\n");
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: floating-point exception";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: abort";
    default: return "signal";
  }
}

const char* CrashLine(int sig, const siginfo_t* info) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
      return "panic: runtime error: invalid memory address or nil pointer dereference";
    case SIGFPE:
      if (info != nullptr && (info->si_code == FPE_INTDIV)) return "panic: runtime error: integer divide by zero";
      if (info != nullptr && (info->si_code == FPE_INTOVF)) return "panic: runtime error: integer overflow";
      return "panic: runtime error: floating-point exception";
    case SIGILL:
      return "fatal error: illegal instruction";
    default:
      return "fatal error: abort";
  }
}

void RestoreDefault(int sig) {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// Parks a thread that crashed while another one is writing its crash.
[[noreturn]] void ParkForever() {
  for (;;) pause();
}

void OnFatalSignal(int sig, siginfo_t* info, void* uctx) {
  int saved = errno;
  if (g_crashing.exchange(true)) {
    // The terminate handler is already writing; its abort ends us.
    if (sig == SIGABRT) {
      RestoreDefault(sig);
      raise(sig);
      errno = saved;
      return;
    }
    ParkForever();
  }
  uintptr_t pc = 0;
#if defined(__x86_64__)
  if (uctx != nullptr) pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(uctx)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (uctx != nullptr) pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(uctx)->uc_mcontext.pc);
#else
  (void)uctx;
#endif
  Out out;
  out.Str(CrashLine(sig, info));
  out.Str("\n[signal ");
  out.Str(SignalName(sig));
  out.Str(" code=");
  out.Dec(info != nullptr ? info->si_code : 0);
  out.Str(" addr=");
  out.Hex(info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
  out.Str(" pc=");
  out.Hex(pc);
  out.Str("]\n");
  WriteTrace(out, pc, 2);
  out.Flush();
  // Dies of the same signal with the default action once this returns: a
  // fault re-executes, and the raised signal is pending until then.
  RestoreDefault(sig);
  raise(sig);
  errno = saved;
}

[[noreturn]] void OnTerminate() {
  if (!g_crashing.exchange(true)) {
    Out out;
    std::exception_ptr ep = std::current_exception();
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        out.Str("panic: ");
        out.Str(e.what());
      } catch (...) {
        out.Str("panic: unknown exception");
      }
    } else {
      out.Str("fatal error: terminate called without an active exception");
    }
    out.Str("\n");
    WriteTrace(out, 0, 0);
    out.Flush();
  }
  RestoreDefault(SIGABRT);
  std::abort();
}

std::once_flag g_installed;

void InstallOnce() {
  // backtrace() loads the unwinder on first use, which allocates: do it
  // now, never for the first time inside a handler.
  void* warm[2];
  (void)backtrace(warm, 2);
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&InstallOnce), &info) != 0)
    g_exe_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  g_exe_fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const char* name = "tessary-node";
  if (n > 0) {
    exe[n] = '\0';
    name = Basename(exe);
  }
  size_t len = std::min(std::strlen(name), sizeof g_exe_name - 1);
  std::memcpy(g_exe_name, name, len);
  g_exe_name[len] = '\0';

  // A stack for the handlers, so a stack overflow can still be reported. A
  // stack someone already set (a sanitizer's) is kept. Ours is mapped, not
  // static: whoever tears the thread down may unmap what sigaltstack names.
  stack_t old{};
  if (sigaltstack(nullptr, &old) == 0 && (old.ss_flags & SS_DISABLE) != 0) {
    void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem != MAP_FAILED) {
      stack_t ss{};
      ss.ss_sp = mem;
      ss.ss_size = kAltStackSize;
      sigaltstack(&ss, nullptr);
    }
  }
  for (int sig : kFatalSignals) {
    struct sigaction sa{};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  std::set_terminate(OnTerminate);
}

Result<std::string> ReadCrashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError{"open", path, errno}.ToError());
  const platform::Fd owned(fd);
  // At most kMaxCrashFile bytes: the rest of a larger file is left unread.
  std::string out(kMaxCrashFile, '\0');
  auto n = platform::PreadFull(fd, std::span(out.data(), out.size()), 0, path);
  if (!n) return Fail(n.error());
  out.resize(*n);
  return out;
}

bool IsHeader(std::string_view line) { return line.starts_with(kCrashHeaderWord) && line.ends_with(":"); }

}  // namespace

void InstallCrashHandlers(int fd) {
  g_file.store(fd);
  std::call_once(g_installed, InstallOnce);
}

CrashSummary CrashReport(std::string_view text) {
  std::vector<std::string_view> lines;
  // Splitting at "\n" and dropping a "\r" before it is the same as
  // replacing every "\r\n" first.
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  CrashSummary out;
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.starts_with("panic: runtime error:") || l.starts_with("fatal error:")) {
      out.message = std::string(l);
    } else if (l.starts_with("panic:")) {
      out.message = "panic";
    } else {
      continue;
    }
    at = i;
    break;
  }
  if (out.message.empty()) return out;
  size_t header = lines.size();
  for (size_t i = at + 1; i < lines.size(); ++i) {
    if (IsHeader(lines[i])) {
      header = i;
      break;
    }
  }
  std::vector<std::string_view> kept;
  for (size_t i = header + 1; i < lines.size() && !lines[i].empty(); ++i) {
    std::string_view l = lines[i];
    if (l.starts_with('\t')) {
      if (auto cut = l.find(" +0x"); cut != std::string_view::npos) l = l.substr(0, cut);
    } else if (l.ends_with(')')) {
      auto open = l.rfind('(');
      if (open != std::string_view::npos && open > 0) l = l.substr(0, open);
    }
    kept.push_back(l);
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.stack += '\n';
    out.stack += kept[i];
  }
  return out;
}

void ReportCrash(const Context& ctx, const std::string& message, const std::string& stack, const CrashConfig& cfg,
                 httpclient::Client& api) {
  auto [rctx, cancel] = Context::WithTimeout(ctx, kReportTimeout);
  nlohmann::ordered_json body;
  body["build_id"] = cfg.version;
  body["message"] = message;
  body["source"] = kReportSource;
  body["stack"] = stack;

  httpclient::Request req;
  req.method = "POST";
  req.url = StrCat(cfg.server, cloudapi::kClientErrorsPath);
  // A request that cannot even be formed is dropped without a word.
  CURLU* u = curl_url();
  bool valid = u != nullptr && curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  if (!valid) {
    cancel();
    return;
  }
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", StrCat("Tessary-Node/", cfg.version, " (", platform::PlatformName(), " ",
                                       platform::Arch(), "; ", platform::OSVersion(), ")")}};
  req.body = json::Dump(body);
  auto sent = Send(api, rctx, req);
  cancel();
  if (!sent) log::FromContext(ctx)->Warn(kReportFailed, {log::Err(sent.error())});
}

std::jthread WatchCrashes(const Context& ctx, const CrashConfig& cfg, httpclient::Client& api) {
  std::string path = StrCat(cfg.data_dir, "/", kCrashFile);
  std::string previous;
  if (auto content = ReadCrashFile(path)) previous = std::move(*content);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error e = SystemError{"open", path, errno}.ToError();
    log::FromContext(ctx)->Warn(kOpenFailed, {log::Err(e)});
    return {};
  }
  (void)::fchmod(fd, 0600);
  // The descriptor stays open for the process's life: the handlers write
  // to it. An earlier crash file of this process is replaced.
  int old = g_file.load();
  InstallCrashHandlers(fd);
  if (old >= 0 && old != fd) ::close(old);

  CrashSummary summary = CrashReport(previous);
  if (summary.message.empty()) return {};
  return std::jthread([ctx, cfg, &api, summary = std::move(summary)] {
    ReportCrash(ctx, summary.message, summary.stack, cfg, api);
  });
}

}  // namespace tessary::node
