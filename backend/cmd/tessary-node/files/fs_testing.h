// Test fixture for the file layer: a scratch tree with two shared folders
// ("s" and "t"), a folder outside every grant ("out") and a data folder,
// and the grants, journal and file operations over them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/cmd/tessary-node/files/fs.h"
#include "backend/cmd/tessary-node/grants/grants.h"
#include "backend/cmd/tessary-node/files/write.h"
#include "backend/platform/root_testing.h"

namespace tessary::node::testing {

inline RemoteError RemoteOf(const Error& e) {
  const RemoteError* re = e.As<RemoteError>();
  return re == nullptr ? RemoteError{"<none>", e.Text()} : *re;
}

// The code and message of a failed result, or "ok".
template <class R>
std::string Outcome(const R& r) {
  if (r) return "ok";
  RemoteError re = RemoteOf(r.error());
  return re.code + ": " + re.message;
}
template <class R>
std::string CodeOfResult(const R& r) {
  return r ? "ok" : RemoteOf(r.error()).code;
}

// Every test runs on both resolvers of the confined folders.
class FilesTest : public ::testing::TestWithParam<platform::Resolver> {
 protected:
  void SetUp() override {
    tree_.Dir("s").Dir("t").Dir("out").Dir("data");
    s_ = tree_.At("s");
    t_ = tree_.At("t");
    writes_ = Writes::Create(tree_.At("data"));
    grants_.Set({s_, t_});
    files_ = std::make_unique<FileOps>(grants_, *writes_);
  }
  std::string At(std::string_view rel) const { return tree_.At(rel); }

  platform::testing::TempTree tree_;
  std::string s_, t_;
  Grants grants_{"", GetParam()};
  std::unique_ptr<Writes> writes_;
  std::unique_ptr<FileOps> files_;
};

inline std::string ResolverName(const ::testing::TestParamInfo<platform::Resolver>& info) {
  return info.param == platform::Resolver::kKernel ? "Kernel" : "User";
}

}  // namespace tessary::node::testing
