// The method table end to end: encoded requests through `handle` to real
// file operations over a scratch shared folder and a real command table.
#include "backend/cmd/tessary-node/methods.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/cmd/tessary-node/commands/env_testing.h"
#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/cmd/tessary-node/files/write.h"
#include "backend/internal/domain/errors.h"
#include "backend/platform/root_testing.h"

namespace tessary::node {
namespace {

namespace cv = ::tessary::computer::v1;
namespace wv = ::tessary::worksync::v1;
using namespace std::chrono_literals;

class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Dir("s/sub").File("s/a.txt", "hello").Dir("data");
    roots_.Set({tree_.At("s")});
    writes_ = Writes::Create(tree_.At("data"));
    files_ = std::make_unique<FileOps>(roots_, *writes_);

    ProcsOptions opts;
    opts.kill_leftovers = false;
    opts.leftover = 200ms;
    auto made = CommandTable::Create(tree_.At("data/procs"), roots_, env_, opts);
    ASSERT_TRUE(made) << made.error().Text();
    procs_ = std::move(*made);

    MethodServices s{files_.get(), procs_.get(), &roots_, &env_,
                     [this](const Context&, const std::vector<std::string>& folders) -> Status {
                       revoked_ = folders;
                       if (!folders.empty() && folders[0] == "fail") return Fail(domain::Conflict());
                       return {};
                     }};
    methods_ = std::make_unique<Methods>(std::vector<MethodTable>{NodeMethods(s)});
  }

  worksyncwire::Reply Call(std::string_view method, const google::protobuf::Message& req) {
    auto bytes = proto::Encode(req);
    EXPECT_TRUE(bytes) << bytes.error().Text();
    return methods_->Handle(Context::Background(), method, bytes.value_or(""));
  }
  template <class M>
  static const M& As(const worksyncwire::Reply& r) {
    static const M none;
    if (!r) {
      ADD_FAILURE() << "error: " << r.error().Text();
      return none;
    }
    auto* m = dynamic_cast<const M*>(r->get());
    if (m == nullptr) ADD_FAILURE() << "reply of another type";
    return m == nullptr ? none : *m;
  }
  static std::string WireCode(const worksyncwire::Reply& r) {
    return r ? "ok" : worksyncwire::WireError(r.error()).code();
  }
  cv::PathRequest Path(std::string_view rel, std::vector<std::string> readable = {}) {
    cv::PathRequest r;
    r.set_path(tree_.At(rel));
    for (auto& p : readable) r.add_readable(p);
    return r;
  }

  platform::testing::TempTree tree_;
  Grants roots_{""};
  testing::FixedEnvironment env_{testing::BashRead()};
  std::unique_ptr<Writes> writes_;
  std::unique_ptr<FileOps> files_;
  std::unique_ptr<CommandTable> procs_;
  std::unique_ptr<Methods> methods_;
  std::vector<std::string> revoked_;
};

TEST_F(MethodsTest, UnknownNamesFailAsWorkspaceErrors) {
  for (std::string_view name : {"FS.STAT", "fs.stat ", " fs.stat", "fs.Stat", "proc.kill", "skills", "", "fs"}) {
    auto r = methods_->Handle(Context::Background(), name, "");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), StrCat("unknown method ", name));
    EXPECT_EQ(r.error().As<RemoteError>(), nullptr);
    EXPECT_EQ(WireCode(r), "workspace_error");
  }
}

TEST_F(MethodsTest, EveryBuiltInNameIsServed) {
  // The file, folder, command, git and program methods; skills come from
  // the tools' own table.
  for (std::string_view name :
       {"fs.stat", "fs.list", "fs.hash", "fs.mkdir", "fs.remove", "fs.read", "fs.write", "fs.discard", "fs.copy",
        "fs.move", "fs.relocate", "fs.tree", "fs.glob", "fs.grep", "fs.contained", "git.repositories",
        "folders.revoke", "git.exec", "proc.start", "proc.read", "proc.stop", "proc.log", "env.programs"}) {
    EXPECT_TRUE(methods_->Has(name)) << name;
  }
}

TEST_F(MethodsTest, UndecodablePayloadNeverReachesTheOperation) {
  // A truncated length-delimited field, and a string that is not UTF-8.
  const std::string truncated = "\x0a\x05/tm";
  const std::string bad_text = "\x0a\x02\xff\xfe";
  for (std::string_view method : {"fs.stat", "fs.mkdir", "folders.revoke", "proc.start", "env.programs"}) {
    for (const auto& payload : {truncated, bad_text}) {
      auto r = methods_->Handle(Context::Background(), method, payload);
      ASSERT_FALSE(r) << method;
      EXPECT_TRUE(r.error().Is(proto::ErrCannotParse()) || r.error().Is(proto::ErrInvalidUTF8())) << r.error().Text();
      EXPECT_EQ(WireCode(r), "workspace_error");
    }
  }
  EXPECT_TRUE(revoked_.empty());
  EXPECT_FALSE(std::filesystem::exists(tree_.At("s/tm")));
}

TEST_F(MethodsTest, FileMethodsReplyAndPassFileErrorsThrough) {
  auto st = Call("fs.stat", Path("s/a.txt"));
  EXPECT_EQ(As<cv::EntryResponse>(st).entry().size(), 5);

  auto list = Call("fs.list", Path("s"));
  EXPECT_EQ(As<cv::ListResponse>(list).entries_size(), 2);

  cv::ReadRequest rr;
  rr.set_path(tree_.At("s/a.txt"));
  rr.set_length(3);
  EXPECT_EQ(As<cv::ReadResponse>(Call("fs.read", rr)).data(), "hel");

  // mkdir ignores a readable list that would not pass as a path.
  auto mk = Call("fs.mkdir", Path("s/new", {"not absolute"}));
  ASSERT_TRUE(mk) << mk.error().Text();
  EXPECT_NE(dynamic_cast<const cv::Empty*>(mk->get()), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(tree_.At("s/new")));

  cv::DiscardRequest d;
  d.set_handle("no such upload");
  EXPECT_TRUE(Call("fs.discard", d));

  // A file error travels as the operation's RemoteError, no reply with it.
  auto missing = Call("fs.stat", Path("s/missing"));
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().As<RemoteError>(), nullptr);
  EXPECT_EQ(missing.error().As<RemoteError>()->code, kCodeNotFound);
  EXPECT_EQ(WireCode(missing), kCodeNotFound);
  auto outside = Call("fs.read", [&] {
    cv::ReadRequest r;
    r.set_path(tree_.At("data/x"));
    r.set_length(1);
    return r;
  }());
  EXPECT_EQ(WireCode(outside), kCodeNotShared);

  // Zero bytes decode to a request at its defaults: the operation checks it.
  auto tree = methods_->Handle(Context::Background(), "fs.tree", "");
  ASSERT_FALSE(tree);
  EXPECT_NE(tree.error().As<RemoteError>(), nullptr) << tree.error().Text();
}

TEST_F(MethodsTest, RevokeGoesThroughTheGivenFunction) {
  cv::Folders f;
  f.add_folders("/a");
  f.add_folders("/b");
  auto r = Call("folders.revoke", f);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(revoked_, (std::vector<std::string>{"/a", "/b"}));

  cv::Folders bad;
  bad.add_folders("fail");
  auto failed = Call("folders.revoke", bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(domain::Conflict()));
  EXPECT_EQ(WireCode(failed), "version_conflict");
}

TEST_F(MethodsTest, CommandsStartAndRead) {
  wv::ProcStartRequest start;
  start.set_id("p1");
  start.set_kind("foreground");
  start.set_command("echo hi");
  start.set_working_directory(tree_.At("s"));
  auto started = Call("proc.start", start);
  ASSERT_TRUE(started) << started.error().Text();
  auto wire = proto::Encode(**started);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, "");

  // The same id again is a conflict of the command table.
  EXPECT_EQ(WireCode(Call("proc.start", start)), "version_conflict");

  wv::ProcReadRequest read;
  read.set_id("p1");
  read.set_wait_ms(1000);
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 20s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    auto r = Call("proc.read", read);
    const auto& got = As<wv::ProcReadResponse>(r);
    if (!r) break;
    out += got.stdout();
    read.set_stdout_offset(got.stdout_offset());
    read.set_stderr_offset(got.stderr_offset());
    ended = got.has_state();
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(out, "hi\n");

  wv::ProcReadRequest unknown;
  unknown.set_id("nobody");
  EXPECT_EQ(WireCode(Call("proc.read", unknown)), "not_found");

  wv::ProcRequest stop;
  stop.set_id("nobody");
  auto stopped = Call("proc.stop", stop);
  EXPECT_EQ(As<wv::ProcState>(stopped).id(), "nobody");
}

TEST_F(MethodsTest, GitAndProgramsUseTheEnvironment) {
  cv::ProgramsRequest p;
  p.add_names("sh");
  p.add_names("no-such-program-here");
  p.add_names("sh");
  auto found = Call("env.programs", p);
  const auto& got = As<cv::ProgramsResponse>(found);
  ASSERT_EQ(got.found_size(), 2);
  EXPECT_EQ(got.found(0), "sh");

  wv::GitExecRequest g;
  g.set_root(tree_.At("s"));
  auto git = Call("git.exec", g);
  ASSERT_FALSE(git);
  EXPECT_TRUE(git.error().Is(domain::InvalidInput())) << git.error().Text();
}

TEST_F(MethodsTest, LaterTablesAreSearchedAfterTheBuiltIns) {
  int called = 0;
  MethodTable extra;
  extra.push_back({"skills", [&](const Context&, std::string_view p) {
                     return WithRequest<wv::Empty>(p, [&](const wv::Empty&) -> worksyncwire::Reply {
                       ++called;
                       return nullptr;
                     });
                   }});
  extra.push_back({"fs.stat", [&](const Context&, std::string_view) -> worksyncwire::Reply {
                     ++called;
                     return nullptr;
                   }});
  MethodServices s{files_.get(), nullptr, nullptr, nullptr, nullptr};
  Methods m({NodeMethods(s), std::move(extra)});
  auto r = m.Handler()(Context::Background(), "skills", "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, nullptr);
  EXPECT_FALSE(m.Handle(Context::Background(), "fs.stat", proto::Encode(Path("s/missing")).value()));
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(m.Has("proc.start"));
}

}  // namespace
}  // namespace tessary::node
