// The process's surroundings as UTF-8, with names outside any one code page.
#include "internal/base/sysenv.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "internal/base/fsutil.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::sysenv {
namespace {

namespace fs = std::filesystem;

// Sets a variable, reads it through both functions, then removes it. The value mixes backslashes,
// spaces and letters that no single ANSI code page holds together.
TEST(Sysenv, VariablesComeBackAsTheyWereSet) {
  const std::string value = "C:\\Users\\José Łukasz\\AppData € ñ";
  ASSERT_EQ(setenv("TARNEL_SYSENV_TEST", value.c_str(), 1), 0);
  EXPECT_EQ(Getenv("TARNEL_SYSENV_TEST"), value);
  EXPECT_EQ(LookupEnv("TARNEL_SYSENV_TEST").value_or("?"), value);
  ASSERT_EQ(unsetenv("TARNEL_SYSENV_TEST"), 0);
  // Unset must be told apart here, while Getenv gives the same "" as for an empty variable.
  EXPECT_FALSE(LookupEnv("TARNEL_SYSENV_TEST"));
  EXPECT_EQ(Getenv("TARNEL_SYSENV_TEST"), "");
}

// Creates files with non-ASCII names through OpenFile, then reaches them by other routes, so that
// a name garbled alike on writing and reading would still show.
TEST(Sysenv, FilesOpenByTheirUtf8Names) {
  const ::tarnel::testing::TempDir tmp("tarnel-sysenv");
  const fs::path dir = tmp / "Escáner José";
  fs::create_directories(dir);
  for (const std::string name : {"factura ñ €.pdf", "Łódź.txt"}) {
    SCOPED_TRACE(name);
    const fs::path p = dir / fsutil::FromUtf8(name);
    std::FILE* f = OpenFile(p, "wb");
    ASSERT_NE(f, nullptr) << std::strerror(errno);
    std::fputs("hola", f);
    std::fclose(f);
    // Flags 0 opens for reading only, and the mode matters only when a file is created.
    int fd = OpenDescriptor(p, 0, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(fsutil::ReadFile(p).value_or("?"), "hola");
  }
  // The directory's own listing shows which names were really stored; a set is used because its
  // order is unspecified.
  std::set<std::string> listed;
  for (const auto& e : fs::directory_iterator(dir)) listed.insert(fsutil::ToUtf8(e.path().filename()));
  EXPECT_EQ(listed, (std::set<std::string>{"factura ñ €.pdf", "Łódź.txt"}));
  EXPECT_EQ(OpenFile(dir / "absent", "rb"), nullptr);
  // Checked straight after the failed open, before another call can change errno.
  EXPECT_EQ(errno, ENOENT);
}

TEST(Sysenv, TheUserHasAName) {
  EXPECT_FALSE(UserName().empty());
}

}  // namespace
}  // namespace tarnel::sysenv
