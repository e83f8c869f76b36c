// The built program's resources, as Windows reads them: the manifest the
// loader applies, the icon with the id the window asks for, the version.
#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>
#include <winver.h>

#include <string>

#include "internal/base/win32_windows.hpp"

namespace {

// Opens the built executable without running it and checks what Windows finds inside. The manifest
// and icon tests map it through Module and look resources up by number, the version test goes
// through the version API by path, and the last test reads the header bytes straight from the
// file.
const std::wstring kExe = tarnel::win32::Widen(TARNEL_LOCAL_EXE);

// Mapped as data, so none of the program's code runs. A failed load leaves h null; the tests
// assert on it before use, and the destructor then frees nothing.
struct Module {
  HMODULE h =
      LoadLibraryExW(kExe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~Module() {
    if (h) FreeLibrary(h);
  }
};

TEST(Resources, TheManifestAsksForUtf8DpiAwarenessCommonControlsAndNoElevation) {
  Module m;
  ASSERT_NE(m.h, nullptr) << "cannot open " << TARNEL_LOCAL_EXE;
  // Type 24 is RT_MANIFEST, and id 1 is the one the loader applies to an executable when it starts
  // a process.
  HRSRC r = FindResourceW(m.h, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(r, nullptr);
  HGLOBAL g = LoadResource(m.h, r);
  // The resource has no terminating zero, so its length must come from SizeofResource.
  std::string text(static_cast<const char*>(LockResource(g)), SizeofResource(m.h, r));
  for (const char* want : {">UTF-8</activeCodePage>", "PerMonitorV2", ">true/pm</dpiAware>",
                           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "level=\"asInvoker\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
}

TEST(Resources, IconThreeHoldsTheDrawnIconAtEverySize) {
  Module m;
  ASSERT_NE(m.h, nullptr);
  for (int size : {16, 32, 48, 256}) {
    SCOPED_TRACE(size);
    auto icon = static_cast<HICON>(LoadImageW(m.h, MAKEINTRESOURCEW(3), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    // GetIconInfo makes new bitmaps for the caller, so both are deleted below, apart from the icon
    // itself.
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bm{};
    GetObjectW(info.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, size);
    // The drawn copper square fills the middle of the picture.
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, info.hbmColor);
    // Left of the centre and below it: at size 16 the pixel is (6, 12), at 256 it is (96, 192).
    COLORREF mid = GetPixel(dc, size / 2 - size / 8, size / 2 + size / 4);
    SelectObject(dc, old);
    DeleteDC(dc);
    // Copper has more red than blue, so swapped colour channels would fail here.
    EXPECT_GT(GetRValue(mid), GetBValue(mid)) << std::hex << mid;
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

TEST(Resources, TheVersionNamesTheProductAndItsVersion) {
  DWORD ignored = 0;
  DWORD n = GetFileVersionInfoSizeW(kExe.c_str(), &ignored);
  ASSERT_GT(n, 0u);
  std::string data(n, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(kExe.c_str(), 0, n, data.data()));
  auto value = [&](const wchar_t* key) {
    void* p = nullptr;
    UINT len = 0;
    std::wstring path = std::wstring(L"\\StringFileInfo\\0c0a04b0\\") + key;
    if (!VerQueryValueW(data.data(), path.c_str(), &p, &len) || len == 0) return std::string();
    // For a string, len counts characters with the terminator, which len - 1 drops; the check for
    // 0 above keeps that from wrapping round.
    return tarnel::win32::Narrow(std::wstring(static_cast<const wchar_t*>(p), len - 1));
  };
  EXPECT_EQ(value(L"ProductName"), "MORVIK Tarnel Local");
  EXPECT_EQ(value(L"ProductVersion"), TARNEL_VERSION);
  EXPECT_EQ(value(L"OriginalFilename"), "tarnel-local.exe");
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  // Each part is 16 bits: 1.2.3 is held as 0x00010002 and 0x00030000. The fourth part is not
  // compared.
  std::string v = std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                  std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                  std::to_string(HIWORD(fixed->dwProductVersionLS));
  EXPECT_EQ(v, TARNEL_VERSION);
}

TEST(Resources, TheProgramIsAGuiProgram) {
  // The loader opens no console for it; its commands borrow their parent's.
  HANDLE f = CreateFileW(kExe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::string head(4096, '\0');
  DWORD got = 0;
  ReadFile(f, head.data(), 4096, &got, nullptr);
  CloseHandle(f);
  auto pe = *reinterpret_cast<const LONG*>(head.data() + 0x3c);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(head.data() + pe);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

}  // namespace
