// Starting, settling, stopping and watching commands. A command's record
// goes into the table only once its shell runs in its job; until then its
// id is held in `starting_`, so two starts with one id cannot both create
// (and truncate) the same logs.
#include "backend/cmd/tessary-node/commands/proc.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/internal/domain/errors.h"
#include "backend/internal/protocol/worksyncwire/proc_log.h"
#include "backend/pkg/errors/strcat.h"

namespace tessary::node {

namespace v1 = worksync::v1;

namespace {

bool UnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Whether the text is nothing but white space. Invalid UTF-8 is text.
bool Blank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    size_t n;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else {
      return false;  // no space needs four bytes
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!UnicodeSpace(c)) return false;
    i += n;
  }
  return true;
}

Status CheckStart(const v1::ProcStartRequest& req) {
  auto bad = [](std::string_view why) { return Fail(Error::Wrap(domain::InvalidInput(), why)); };
  if (!ValidProcId(req.id())) return bad("id must be 1 to 64 characters of A-Z, a-z, 0-9 and -");
  if (Blank(req.command())) return bad("command is empty");
  if (req.command().find('\0') != std::string::npos) return bad("command holds a NUL character");
  if (req.timeout_seconds() < 0) return bad("timeout_seconds is negative");
  if (req.kind() != kKindForeground && req.kind() != kKindTask) return bad(StrCat("unknown kind ", req.kind()));
  return {};
}

}  // namespace

bool ValidProcId(std::string_view id) {
  constexpr size_t kMaxIdLength = 64;
  if (id.empty() || id.size() > kMaxIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

CommandTable::CommandTable(std::string dir, platform::Root logs, Grants& roots, CommandEnvironment& env,
                           ProcsOptions opts)
    : dir_(std::move(dir)), logs_(std::move(logs)), grants_(roots), env_(env), opts_(std::move(opts)) {}

Result<std::unique_ptr<CommandTable>> CommandTable::Create(std::string dir, Grants& roots, CommandEnvironment& env,
                                                           ProcsOptions opts) {
  if (auto made = platform::MkdirPath(dir, 0700); !made) {
    const auto* se = made.error().As<SystemError>();
    if (se == nullptr || se->code != EEXIST) return Fail(made.error());
  }
  auto root = platform::Root::Open(dir);
  if (!root) return Fail(root.error());
  // The job records live inside the logs folder and survive its emptying:
  // they are what tells this start which jobs a crashed run left running.
  const std::string records = StrCat(dir, "/", kJobRecords);
  if (opts.kill_leftovers) {
    if (auto killed = platform::KillLeftoverJobs(records); !killed) return Fail(killed.error());
  }
  auto entries = root->List(".");
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    if (opts.kill_leftovers && e.name == kJobRecords) continue;
    if (auto gone = root->RemoveAll(e.name); !gone) return Fail(gone.error());
  }
  return std::unique_ptr<CommandTable>(
      new CommandTable(std::move(dir), std::move(*root), roots, env, std::move(opts)));
}

CommandTable::~CommandTable() {
  StopAll();
  settling_.Wait();
}

std::string CommandTable::LogPath(std::string_view id, std::string_view stream) const {
  return StrCat(dir_, "/", id, stream == worksyncwire::kStderrLog ? kErrSuffix : kOutSuffix);
}

void CommandTable::RemoveLogs(const std::string& id) {
  // A file still held open by a survivor goes with the folder at the next start.
  (void)platform::UnlinkAt(logs_.Descriptor(), StrCat(id, kOutSuffix));
  (void)platform::UnlinkAt(logs_.Descriptor(), StrCat(id, kErrSuffix));
}

CommandTable::CommandPtr CommandTable::find(const std::string& id) {
  std::lock_guard g(mu_);
  auto it = list_.find(id);
  return it == list_.end() ? nullptr : it->second;
}

void CommandTable::MarkChanged(const CommandPtr& p) {
  auto it = list_.find(p->id);
  if (it == list_.end() || it->second != p) return;
  pending_.insert(p->id);
  changed_.Notify();
}

bool CommandTable::RemoveIfSame(const CommandPtr& p) {
  auto it = list_.find(p->id);
  if (it == list_.end() || it->second != p) return false;
  list_.erase(it);
  pending_.erase(p->id);
  RemoveLogs(p->id);
  return true;
}

Status CommandTable::Start(const Context& ctx, const v1::ProcStartRequest& req) {
  if (auto ok = CheckStart(req); !ok) return ok;

  auto work = grants_.OpenWorkingFolder(req.working_directory(), kMsgWorkdirIsFile);
  if (!work) return Fail(work.error());
  platform::Fd workdir = std::move(work->fd);

  std::shared_ptr<const Environment> env = env_.Current(ctx);
  if (!env) return Fail(ctx.Err().value_or(Canceled()));
  if (env->shell.empty()) return Fail(Error::New("no shell to run the command in"));

  const std::string& id = req.id();
  {
    std::lock_guard g(mu_);
    if (list_.contains(id) || starting_.contains(id)) {
      return Fail(Error::Wrap(domain::Conflict(), StrCat("command ", id, " already exists")));
    }
    starting_.insert(id);
  }
  struct Release {
    CommandTable* self;
    const std::string& id;
    bool armed = true;
    ~Release() {
      if (!armed) return;
      std::lock_guard g(self->mu_);
      self->starting_.erase(id);
    }
  } reservation{this, id};

  constexpr unsigned kLogFlags = platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate |
                                 platform::kOpenAppend;
  auto out = logs_.OpenFile(StrCat(id, kOutSuffix), kLogFlags, 0600);
  if (!out) return Fail(out.error());
  auto err = logs_.OpenFile(StrCat(id, kErrSuffix), kLogFlags, 0600);
  if (!err) {
    RemoveLogs(id);
    return Fail(err.error());
  }

  platform::SpawnOptions so;
  so.argv = env->shell;
  if (!env->bootstrap.empty()) {
    so.argv.push_back(env->bootstrap);
  } else {
    so.argv.push_back(StrCat(kPowershellPreamble, req.command()));
  }
  so.env = CommandEnv(*env, env_.ToolVariables(env->vars),
                      std::map<std::string, std::string>(req.env().begin(), req.env().end()), req.command());
  so.dir = &workdir;
  so.stdout_fd = &out->fd;
  so.stderr_fd = &err->fd;

  auto started = platform::Job::Start(so);
  out->fd.reset();
  err->fd.reset();
  if (!started) {
    RemoveLogs(id);
    return Fail(started.error());
  }

  auto p = std::make_shared<Command>();
  p->id = id;
  p->command = req.command();
  p->kind = std::string(req.kind());
  p->started = std::chrono::system_clock::now();
  p->group = std::move(started->job);
  p->reported = req.kind() == kKindTask;
  if (req.timeout_seconds() > 0) {
    auto [tctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(req.timeout_seconds()));
    p->timer_cancel = cancel;
    p->timer = tctx.AfterFunc([this, w = std::weak_ptr<Command>(p)] {
      CommandPtr q = w.lock();
      if (!q) return;
      {
        std::lock_guard g(mu_);
        q->timed_out = true;
      }
      q->group.Kill();
    });
  }

  auto logger = log::FromContext(ctx);
  {
    std::lock_guard g(mu_);
    starting_.erase(id);
    reservation.armed = false;
    list_.emplace(id, p);
  }
  settling_.Add();
  try {
    std::thread([this, p, process = std::move(started->process), logger]() mutable {
      Settle(p, std::move(process), std::move(logger));
      settling_.Done();
    }).detach();
  } catch (const std::system_error& e) {
    settling_.Done();
    p->timer.Stop();
    p->group.Close();
    std::lock_guard g(mu_);
    RemoveIfSame(p);
    return Fail(Error::New(StrCat("start the settlement task: ", e.what())));
  }
  return {};
}

void CommandTable::Settle(const CommandPtr& p, platform::Process process, std::shared_ptr<const log::Logger> logger) {
  auto status = process.Wait(Context::Background());
  p->timer.Stop();
  if (p->timer_cancel) (*p->timer_cancel)();

  v1::ProcExit exit = worksyncwire::ProcExitOf(status ? std::optional<uint32_t>(static_cast<uint32_t>(status->code))
                                                      : std::nullopt);
  std::string kind;
  {
    std::lock_guard g(mu_);
    exit.set_timed_out(p->timed_out);
    exit.set_stopped(p->stopped);
    p->leader_gone = true;
    kind = p->kind;
  }
  const bool leftover =
      kind == kKindForeground && !exit.stopped() && !exit.timed_out() && p->group.Leftover(opts_.leftover);
  if (!leftover) {
    p->group.Kill();
    p->group.Close();
  }
  {
    std::lock_guard g(mu_);
    p->exit = exit;
    p->stdout_end = worksyncwire::LogSize(LogPath(p->id, worksyncwire::kStdoutLog));
    p->stderr_end = worksyncwire::LogSize(LogPath(p->id, worksyncwire::kStderrLog));
    if (leftover) {
      p->kind = kKindService;
    } else if (p->kind == kKindTask) {
      p->ended = std::chrono::system_clock::now();
      MarkChanged(p);
    }
  }
  // The logger has no info level; a service is worth a line all the same.
  if (leftover) logger->Info(kLogLeftRunning, {{"event", kEventLeftRunning}, {"proc_id", p->id}});
  p->settled.Fire();
}

bool CommandTable::Background(const CommandPtr& p) {
  std::lock_guard g(mu_);
  if (p->kind != kKindForeground || p->leader_gone) return false;
  p->kind = kKindTask;
  p->reported = true;
  return true;
}

v1::ProcState CommandTable::Stop(const std::string& id) {
  CommandPtr p = find(id);
  if (!p) {
    v1::ProcState st;
    st.set_id(id);
    st.mutable_exit()->set_stopped(true);
    return st;
  }
  return StopProc(p);
}

v1::ProcState CommandTable::StopProc(const CommandPtr& p) {
  {
    std::lock_guard g(mu_);
    p->stopped = true;
  }
  p->group.Kill();
  {
    auto [wait, cancel] = Context::WithTimeout(Context::Background(), opts_.stop_wait);
    p->settled.Wait(wait);
    cancel();
  }
  p->group.Close();
  std::lock_guard g(mu_);
  v1::ProcState st = StateOf(*p);
  if (p->kind == kKindService || !st.has_exit()) {
    st.clear_exit();
    st.mutable_exit()->set_stopped(true);
  }
  // Between the look-up and now the command may have left the table and its
  // id been taken by a new one, whose entry and logs stay.
  RemoveIfSame(p);
  return st;
}

void CommandTable::StopEach(std::vector<CommandPtr> list) {
  if (list.size() == 1) {
    StopProc(list.front());
    return;
  }
  std::vector<std::jthread> stops;
  stops.reserve(list.size());
  for (auto& p : list) {
    try {
      stops.emplace_back([this, p] { StopProc(p); });
    } catch (const std::system_error&) {
      StopProc(p);  // no thread to spare: one after the other
    }
  }
}

void CommandTable::StopWhere(const std::function<bool(std::string_view kind)>& pick) {
  std::vector<CommandPtr> chosen;
  {
    std::lock_guard g(mu_);
    for (const auto& [id, p] : list_) {
      if (pick(p->kind)) chosen.push_back(p);
    }
  }
  if (!chosen.empty()) StopEach(std::move(chosen));
}

void CommandTable::StopAll() {
  StopWhere([](std::string_view) { return true; });
}

void CommandTable::StopForeground() {
  StopWhere([](std::string_view kind) { return kind == kKindForeground; });
}

void CommandTable::Watch(const Context& ctx) {
  struct Look {
    CommandPtr p;
    bool service;
    bool trim;
  };
  std::vector<Look> looks;
  while (!ctx.WaitFor(opts_.watch_every)) {
    looks.clear();
    {
      std::lock_guard g(mu_);
      for (const auto& [id, p] : list_) {
        if (p->kind == kKindForeground || p->ended) continue;
        // A service is read with proc.read up to the ends its shell left
        // until its final read was reported; trimming before that would move
        // those ends beyond the file and keep the read waiting forever.
        looks.push_back({p, p->kind == kKindService, p->reported});
      }
    }
    for (const auto& l : looks) {
      if (l.trim) {
        worksyncwire::TrimLog(LogPath(l.p->id, worksyncwire::kStdoutLog));
        worksyncwire::TrimLog(LogPath(l.p->id, worksyncwire::kStderrLog));
      }
      if (!l.service || l.p->group.Alive()) continue;
      l.p->group.Close();
      std::lock_guard g(mu_);
      if (l.p->ended || l.p->stopped) continue;
      l.p->ended = std::chrono::system_clock::now();
      l.p->service_exit = v1::ProcExit();
      MarkChanged(l.p);
    }
  }
}

Result<v1::ProcStartResponse> CommandTable::HandleStart(const Context& ctx, const v1::ProcStartRequest& req) {
  if (auto ok = Start(ctx, req); !ok) return Fail(ok.error());
  return v1::ProcStartResponse();
}

Result<v1::ProcState> CommandTable::HandleStop(const v1::ProcRequest& req) { return Stop(req.id()); }

}  // namespace tessary::node
