// Output folders that another local user replaces: a link put in the place of
// the registered folder, before a write and while it runs. The other user is
// a real one (nobody), working in a parent folder that both may write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <streambuf>

#include "internal/print/output.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::print {
namespace {

namespace fs = std::filesystem;

// Runs a shell line as the user nobody.
void asNobody(const std::string& line) {
  std::string cmd = "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '" + line + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Content whose first read runs a hook: the folder changes mid-write.
class HookedContent : public std::streambuf {
 public:
  HookedContent(std::string body, std::function<void()> hook)
      : body_(std::move(body)), hook_(std::move(hook)) {}

 protected:
  int_type underflow() override {
    if (hook_) std::exchange(hook_, nullptr)();
    if (done_) return traits_type::eof();
    done_ = true;
    setg(body_.data(), body_.data(), body_.data() + body_.size());
    return traits_type::to_int_type(body_[0]);
  }

 private:
  std::string body_;
  std::function<void()> hook_;
  bool done_ = false;
};

class OutputSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0)
      GTEST_SKIP() << "needs root and setpriv to act as a second user";
    // A shared parent, the registered folder, and the folder of someone else
    // that a link would lead into.
    fs::permissions(tmp_.path, fs::perms::all);
    shared_ = tmp_.path / "compartida";
    out_ = shared_ / "Salida";
    elsewhere_ = tmp_.path / "ajena";
    fs::create_directories(out_);
    fs::create_directories(elsewhere_);
    fs::permissions(shared_, fs::perms::all);
    fs::permissions(out_, fs::perms::all);
    auto id = OutputFolderIdentity(out_);
    ASSERT_TRUE(id) << id.error().Text();
    identity_ = *id;
  }
  bool empty(const fs::path& dir) const { return fs::is_empty(dir); }

  tarnel::testing::TempDir tmp_;
  fs::path shared_, out_, elsewhere_;
  std::string identity_;
};

TEST_F(OutputSwap, ALinkInPlaceOfTheFolderIsNotWrittenThrough) {
  asNobody("mv " + out_.string() + " " + out_.string() + ".old && ln -s " + elsewhere_.string() + " " +
           out_.string());
  // With the registered identity, and without one: a link is never followed.
  for (std::string identity : {identity_, std::string()}) {
    std::istringstream in("%PDF");
    auto r = WriteOutput(out_, "factura.pdf", "rename", in, identity);
    ASSERT_FALSE(r) << "written to " << r->string();
    EXPECT_TRUE(Is(r.error(), ErrReplacedFolder)) << r.error().Text();
  }
  EXPECT_TRUE(empty(elsewhere_));
  EXPECT_TRUE(empty(fs::path(out_.string() + ".old")));
}

TEST_F(OutputSwap, AnotherFolderInItsPlaceIsNotTheRegisteredOne) {
  asNobody("mv " + out_.string() + " " + out_.string() + ".old && mkdir " + out_.string());
  std::istringstream in("%PDF");
  auto r = WriteOutput(out_, "factura.pdf", "rename", in, identity_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrReplacedFolder)) << r.error().Text();
  EXPECT_TRUE(empty(out_));
  // Gone altogether: not made anew in its place either.
  fs::remove(out_);
  std::istringstream again("%PDF");
  EXPECT_FALSE(WriteOutput(out_, "factura.pdf", "rename", again, identity_));
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(OutputSwap, ASwapWhileTheFileIsWrittenLeavesItInTheRegisteredFolder) {
  const fs::path moved = out_.string() + ".old";
  HookedContent content("%PDF-1.7 contenido", [&] {
    asNobody("mv " + out_.string() + " " + moved.string() + " && ln -s " + elsewhere_.string() + " " +
             out_.string());
  });
  std::istream in(&content);
  auto r = WriteOutput(out_, "factura.pdf", "rename", in, identity_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(empty(elsewhere_));
  std::stringstream got;
  got << std::ifstream(moved / "factura.pdf").rdbuf();
  EXPECT_EQ(got.str(), "%PDF-1.7 contenido");
}

TEST_F(OutputSwap, TheIdentityIsTheWatchedFoldersOne) {
  // "device:inode" of the folder itself.
  struct stat st {};
  ASSERT_EQ(::lstat(out_.c_str(), &st), 0);
  EXPECT_EQ(identity_, std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  std::istringstream in("x");
  std::string opened;
  ASSERT_TRUE(WriteOutput(out_, "a.txt", "rename", in, identity_, &opened));
  EXPECT_EQ(opened, identity_);
}

}  // namespace
}  // namespace tarnel::print
