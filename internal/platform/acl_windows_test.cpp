// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/win32_windows.hpp"
#include "internal/platform/acl.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::platform {
namespace {

namespace fs = std::filesystem;

// Wine keeps no security descriptors of files (it makes them up from the Unix
// owner and mode), so what protectDir set cannot be read back there.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class ProtectDirWindows : public ::testing::Test {
 protected:
  // The owner (as SDDL, "BA") and the DACL of path as the system reads them.
  static std::string securityText(const fs::path& path, SECURITY_INFORMATION what) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return "error " + std::to_string(rc);
    wchar_t* text = nullptr;
    std::string out;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text, nullptr)) {
      out = win32::Narrow(text);
      LocalFree(text);
    }
    LocalFree(sd);
    return out;
  }
  const ::tarnel::testing::TempDir tmp_{"tarnel-acl"};
  const fs::path dir_ = tmp_.path;
};

TEST_F(ProtectDirWindows, AMissingFolderIsMadeWithTheTextsProtectedPermissionsAndOwner) {
  for (std::string_view sddl : {kServiceDirSDDL, kStatusDirSDDL}) {
    fs::path p = dir_ / std::string(sddl == kServiceDirSDDL ? "svc" : "status") / "MORVIK Tarnel Local";
    ASSERT_FALSE(protectDir(p, sddl));
    EXPECT_TRUE(fs::is_directory(p));
    if (underWine() && securityText(p, OWNER_SECURITY_INFORMATION) != "O:BA") {
      GTEST_SKIP() << "wine keeps no security descriptors of files: only the calls were checked";
    }
    EXPECT_EQ(securityText(p, DACL_SECURITY_INFORMATION), sddl);
    EXPECT_EQ(securityText(p, OWNER_SECURITY_INFORMATION), "O:BA");
    // Again on the folder that is now there: the same result.
    ASSERT_FALSE(protectDir(p, sddl));
    EXPECT_EQ(securityText(p, DACL_SECURITY_INFORMATION), sddl);
  }
}

TEST_F(ProtectDirWindows, AFileOrABadTextFails) {
  fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  Error e = protectDir(file, kServiceDirSDDL);
  ASSERT_TRUE(e);
  EXPECT_FALSE(Is(e, ErrUnsafeDirectory)) << e.Text();
  EXPECT_TRUE(fs::is_regular_file(file));

  fs::path p = dir_ / "bad";
  Error bad = protectDir(p, "not sddl at all");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.Text().find("could not be built"), std::string::npos) << bad.Text();
  EXPECT_NE(bad.Text().find(::tarnel::testing::Utf8(p)), std::string::npos) << bad.Text();
  EXPECT_TRUE(fs::is_directory(p));  // made before the text is read
}

TEST_F(ProtectDirWindows, ALinkInThePlaceOfTheFolderIsRefused) {
  fs::path target = dir_ / "elsewhere";
  fs::create_directory(target);
  fs::path link = dir_ / "link";
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "no symbolic links here: " << win32::LastError("CreateSymbolicLinkW").Text();
  }
  DWORD attrs = GetFileAttributesW(link.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "the system shows the link as the folder it leads to, not as a reparse point";
  }
  std::string before = securityText(target, DACL_SECURITY_INFORMATION);
  Error e = protectDir(link, kServiceDirSDDL);
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e, ErrUnsafeDirectory)) << e.Text();
  EXPECT_NE(e.Text().find("is a link to somewhere else"), std::string::npos) << e.Text();
  EXPECT_EQ(securityText(target, DACL_SECURITY_INFORMATION), before);
  // Below a link nothing is made either.
  EXPECT_TRUE(protectDir(link / "sub", kServiceDirSDDL) || !fs::exists(target / "sub"));
}

}  // namespace
}  // namespace tarnel::platform
