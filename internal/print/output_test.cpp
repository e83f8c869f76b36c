// The output folder writer on real folders.
#include "internal/print/output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/fsutil.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::print {
namespace {

namespace fs = std::filesystem;

// Each test gets a temporary folder of its own. dir_ refers into tmp_, so tmp_ must stay declared
// before it.
class OutputTest : public ::testing::Test {
 protected:
  // An empty folder argument stands for dir_. No identity is passed, so WriteOutput makes a
  // missing folder.
  Result<fs::path> write(std::string_view name, std::string_view on_exists, const std::string& body,
                         const fs::path& folder = {}) {
    std::istringstream in(body);
    return WriteOutput(folder.empty() ? dir_ : folder, name, on_exists, in);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Lists whatever is in the folder, so a temporary file left behind would show up too.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(fsutil::ToUtf8(e.path().filename()));
    return out;
  }
  tarnel::testing::TempDir tmp_{"tarnel-output"};
  const fs::path& dir_ = tmp_.path;
};

TEST_F(OutputTest, TakenNamesAreNumbered) {
  std::ofstream(dir_ / "informe.pdf") << "old";
  auto p = write("informe.pdf", "", "new");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->filename(), "informe (2).pdf");
  EXPECT_EQ(read(*p), "new");
  // "rename" and the empty setting behave alike, since only "skip" and "overwrite" are told apart.
  // With "informe.pdf" and "informe (2).pdf" taken, the search stops at 3.
  auto q = write("informe.pdf", "rename", "newer");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->filename(), "informe (3).pdf");
  EXPECT_EQ(read(dir_ / "informe.pdf"), "old");
#ifdef _WIN32
  GTEST_SKIP() << "who may read the file is its folder's ACL on Windows, not its mode bits";
#endif
  struct stat st {};
  ASSERT_EQ(::stat(q->string().c_str(), &st), 0);
  // The file is created 0600, so 0644 shows that MakeReadable ran; fchmod is not narrowed by the
  // umask.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Names and folders outside the system's code page keep their letters.
TEST_F(OutputTest, NamesOfAnyScriptKeepTheirLetters) {
  const fs::path folder = dir_ / fsutil::FromUtf8("Salida José");
  for (const std::string name : {"factura ñ €.pdf", "Łódź.txt"}) {
    SCOPED_TRACE(name);
    auto p = write(name, "", "uno", folder);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p, folder / fsutil::FromUtf8(name));
    EXPECT_EQ(read(*p), "uno");
  }
  // The second write must find the first under its non-ASCII name, or it would not be numbered.
  auto again = write("factura ñ €.pdf", "", "dos", folder);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(fsutil::ToUtf8(again->filename()), "factura ñ € (2).pdf");
  std::set<std::string> listed;
  for (const auto& e : fs::directory_iterator(folder)) listed.insert(fsutil::ToUtf8(e.path().filename()));
  EXPECT_EQ(listed, (std::set<std::string>{"factura ñ €.pdf", "factura ñ € (2).pdf", "Łódź.txt"}));
}

TEST_F(OutputTest, FreeNamesKeepTheLastExtension) {
  // The split is at the last dot, and counting starts at 2 even though the folder is empty and the
  // plain name free. In ".env" that dot comes first, so the stem is empty and the result begins
  // with a blank.
  EXPECT_EQ(nextFree(dir_, "archivo.tar.gz"), dir_ / "archivo.tar (2).gz");
  EXPECT_EQ(nextFree(dir_, "README"), dir_ / "README (2)");
  EXPECT_EQ(nextFree(dir_, ".env"), dir_ / " (2).env");
}

TEST_F(OutputTest, NamesCannotLeaveTheFolder) {
  for (std::string name : {"../../x.pdf", "C:\\Windows\\x.pdf", "sub/dir/x.pdf/"}) {
    // Removed so that each round has to create the file again instead of passing on the one
    // before.
    fs::remove(dir_ / "x.pdf");
    auto p = write(name, "overwrite", "x");
    ASSERT_TRUE(p) << name << ": " << p.error().Text();
    EXPECT_EQ(*p, dir_ / "x.pdf") << name;
  }
}

TEST_F(OutputTest, EmptyAndRefusedNames) {
  fs::path folder = dir_ / "a" / "b";
  // Blanks are trimmed first and trailing separators dropped next, which leaves nothing or a
  // single dot.
  for (std::string name : {"   ", "", ".", "/", "\\\\"}) {
    auto p = write(name, "", "x", folder);
    ASSERT_FALSE(p) << name;
    EXPECT_TRUE(Is(p.error(), ErrEmptyFileName)) << name;
  }
  // The folder is made before the name is checked, so it exists even though each write failed.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  // The trailing blank and tab of "informe. \t" are trimmed before the check, which then refuses
  // the dot. For "aux .log" the part before the first dot is "aux ", which becomes "AUX" once
  // trimmed.
  for (std::string name : {"..", "a/..", "x.pdf:secret", "informe\x01.pdf", "CON", "nul.pdf", "Com1.txt",
                           "LPT9", "aux .log", "informe.", "informe. \t", "COM\xC2\xB9.pdf"}) {
    auto p = write(name, "", "x", folder);
    ASSERT_FALSE(p) << name;
    EXPECT_TRUE(Is(p.error(), ErrRefusedFileName)) << name << ": " << p.error().Text();
  }
  EXPECT_TRUE(fs::is_empty(folder));
  // Called directly because WriteOutput would trim the trailing blank before checking.
  EXPECT_TRUE(Is(CheckFileName("informe.pdf "), ErrRefusedFileName));
  // Near misses: a device must match the whole part before the first dot, and "COM10" has one
  // digit too many.
  for (std::string name : {"console.pdf", "COM10.pdf", "nulo", "informe..pdf"})
    EXPECT_FALSE(CheckFileName(name)) << name;
}

TEST_F(OutputTest, SkipAndOverwrite) {
  auto p = write("a.pdf", "skip", "first");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir_ / "a.pdf");
  auto skipped = write("a.pdf", "skip", "second");
  ASSERT_TRUE(skipped);
  // A skip is a success with an empty path, so callers must test the path as well as the error.
  EXPECT_TRUE(skipped->empty());
  EXPECT_EQ(read(dir_ / "a.pdf"), "first");
  auto over = write("a.pdf", "overwrite", "third");
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, dir_ / "a.pdf");
  EXPECT_EQ(read(dir_ / "a.pdf"), "third");
  EXPECT_EQ(names(), (std::set<std::string>{"a.pdf"}));
}

// A stream that gives some bytes and then fails, as a transfer that breaks off.
class BrokenBuf : public std::streambuf {
 public:
  explicit BrokenBuf(std::string head) : head_(std::move(head)) {
    // The pointers go into the member, since the parameter has been moved from by now.
    setg(head_.data(), head_.data(), head_.data() + head_.size());
  }

 protected:
  // istream::read catches the exception and sets badbit, which WriteOutput tells apart from a
  // normal end of the content.
  int_type underflow() override { throw std::runtime_error("connection reset"); }

 private:
  std::string head_;
};

TEST_F(OutputTest, ABrokenTransferLeavesTheOldFileAndNoTemporary) {
  std::ofstream(dir_ / "a.pdf") << "old";
  for (std::string setting : {"overwrite", ""}) {
    // More than one 64 KiB chunk: the first 65536 bytes are already in the temporary file when the
    // second read fails, so there is something to clean up.
    BrokenBuf buf(std::string(100000, 'x'));
    std::istream in(&buf);
    auto p = WriteOutput(dir_, "a.pdf", setting, in);
    ASSERT_FALSE(p) << setting;
    EXPECT_EQ(read(dir_ / "a.pdf"), "old");
    EXPECT_EQ(names(), (std::set<std::string>{"a.pdf"})) << setting;
  }
}

TEST_F(OutputTest, AMissingFolderIsMadeWithItsParents) {
  auto p = write("x.pdf", "", "x", dir_ / "new" / "deeper");
  ASSERT_TRUE(p);
  EXPECT_EQ(read(dir_ / "new" / "deeper" / "x.pdf"), "x");
}

TEST_F(OutputTest, ConcurrentWritesOfOneNameEndOnDifferentNames) {
  constexpr int kWriters = 8;
  std::vector<fs::path> got(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      std::istringstream in("writer " + std::to_string(i));
      auto p = WriteOutput(dir_, "same.pdf", "", in);
      // Each thread fills only its own slot, so no lock is needed. A failed write leaves an empty
      // path, which the content check below would catch.
      if (p) got[i] = *p;
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct(got.begin(), got.end());
  // Writers may all see "same.pdf" as free; the exclusive rename lets one have it, and the others
  // look for the next number.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(read(got[i]), "writer " + std::to_string(i));
  EXPECT_EQ(names().size(), static_cast<size_t>(kWriters)) << "no temporary file left";
}

TEST_F(OutputTest, EveryNumberTakenIsAFailureNotAReplacement) {
  std::ofstream(dir_ / "f") << "0";
  // With "f" itself this takes all the names that can be tried, as numbering runs from 2 to 9999
  // and then gives up.
  for (int n = 2; n <= 9999; ++n) std::ofstream(dir_ / ("f (" + std::to_string(n) + ")"));
  auto p = write("f", "", "new");
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrNoFreeName));
  EXPECT_EQ(read(dir_ / "f"), "0");
}

}  // namespace
}  // namespace tarnel::print
