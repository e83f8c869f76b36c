// The notification-area icon, its menu and its balloons, and the drawn icons
// turned into Windows icons.
#include <png.h>

#include <algorithm>
#include <cstring>

#include "internal/base/win32_windows.hpp"
#include "internal/ui/icon.hpp"
#include "internal/ui/shell_windows.hpp"

namespace tarnel::ui::winshell {

namespace {

// Straight-alpha BGRA pixels, row by row from the top.
struct Pixels {
  int W = 0, H = 0;
  std::vector<uint8_t> BGRA;
};

// Returns nullopt when libpng refuses the header or the pixel data. Asking for PNG_FORMAT_BGRA
// makes libpng convert whatever the file holds (palette, grey, 16-bit) to four bytes a pixel, so
// the rest of the code handles one layout.
std::optional<Pixels> decodePNG(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  img.format = PNG_FORMAT_BGRA;
  Pixels px;
  px.W = static_cast<int>(img.width);
  px.H = static_cast<int>(img.height);
  // The size macro reads img.format, so the format has to be set before this line. The row stride
  // of 0 below means tightly packed rows, which resample and the final memcpy rely on.
  px.BGRA.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.BGRA.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return px;
}

// Each target pixel averages the source pixels it covers, weighted by their
// alpha so that transparent edges do not darken the colours.
Pixels resample(const Pixels& in, int size) {
  if (in.W == size && in.H == size) return in;
  Pixels out;
  out.W = out.H = size;
  out.BGRA.assign(static_cast<size_t>(size) * static_cast<size_t>(size) * 4, 0);
  for (int y = 0; y < size; ++y) {
    // Integer bounds give neighbouring targets adjoining source ranges: from 256 to 20, column 0
    // covers 0 to 11 and column 1 covers 12 to 24. The max keeps at least one source pixel when
    // enlarging: from 2 to 4, column 0 would otherwise be the empty range 0 to 0, and n would be
    // zero in the division below.
    int y0 = y * in.H / size, y1 = std::max(y0 + 1, (y + 1) * in.H / size);
    for (int x = 0; x < size; ++x) {
      int x0 = x * in.W / size, x1 = std::max(x0 + 1, (x + 1) * in.W / size);
      double c[3] = {0, 0, 0}, a = 0;
      int n = 0;
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx, ++n) {
          const uint8_t* p = &in.BGRA[(static_cast<size_t>(sy) * static_cast<size_t>(in.W) + sx) * 4];
          double w = p[3];
          for (int k = 0; k < 3; ++k) c[k] += p[k] * w;
          a += w;
        }
      }
      uint8_t* q = &out.BGRA[(static_cast<size_t>(y) * static_cast<size_t>(size) + x) * 4];
      // Colour is divided by the summed alpha, but alpha by the pixel count. One opaque white and
      // one clear black pixel give c = 255*255 and a = 255, so the colour stays 255 while alpha
      // becomes 128. A wholly transparent area has a = 0 and keeps the zeros from assign.
      if (a > 0)
        for (int k = 0; k < 3; ++k) q[k] = static_cast<uint8_t>(std::clamp(c[k] / a + 0.5, 0.0, 255.0));
      q[3] = static_cast<uint8_t>(std::clamp(a / n + 0.5, 0.0, 255.0));
    }
  }
  return out;
}

// The drawn application icon at n pixels, made once for the process (the
// window class keeps using it).
HICON drawnIcon(int n) {
  auto png = AppPNG(n);
  return png ? iconFromPNG(*png, n) : nullptr;
}

// These are whole array sizes taken from the structure itself, so each counts the terminating null
// as well.
constexpr UINT kBalloonTitle = ARRAYSIZE(NOTIFYICONDATAW{}.szInfoTitle);
constexpr UINT kBalloonBody = ARRAYSIZE(NOTIFYICONDATAW{}.szInfo);
constexpr UINT kTipSize = ARRAYSIZE(NOTIFYICONDATAW{}.szTip);

// Cuts src to n - 1 units and always terminates it. n must be at least 1, or n - 1 wraps around.
void copyInto(wchar_t* dst, size_t n, const std::wstring& src) {
  size_t len = std::min(src.size(), n - 1);
  std::copy_n(src.c_str(), len, dst);
  dst[len] = L'\0';
}

// A menu label shows "&" as a mnemonic unless doubled.
std::wstring menuLabel(const std::string& text) {
  std::wstring w = win32::Widen(text), out;
  for (wchar_t c : w) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

}  // namespace

// Decodes, scales, copies the pixels into a DIB section and builds the icon from that. Returns
// null on any failure; otherwise the caller owns the handle.
HICON iconFromPNG(const std::string& png, int size) {
  if (size <= 0) return nullptr;
  auto decoded = decodePNG(png);
  if (!decoded || decoded->W <= 0 || decoded->H <= 0) return nullptr;
  Pixels px = resample(*decoded, size);

  BITMAPV5HEADER bi{};
  bi.bV5Size = sizeof(bi);
  bi.bV5Width = size;
  bi.bV5Height = -size;  // top-down rows
  bi.bV5Planes = 1;
  bi.bV5BitCount = 32;
  bi.bV5Compression = BI_BITFIELDS;
  // A BGRA byte sequence read as a little-endian 32-bit value is 0xAARRGGBB, which is what these
  // masks describe.
  bi.bV5RedMask = 0x00FF0000;
  bi.bV5GreenMask = 0x0000FF00;
  bi.bV5BlueMask = 0x000000FF;
  bi.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!color || !bits) {
    if (color) DeleteObject(color);
    return nullptr;
  }
  // Rows of 32-bit pixels need no padding, so the bitmap holds exactly size * size * 4 bytes, the
  // length of px.BGRA.
  std::memcpy(bits, px.BGRA.data(), px.BGRA.size());
  // The alpha channel decides; the mask only has to exist.
  std::vector<uint8_t> zeros(static_cast<size_t>((size + 15) / 16 * 2) * static_cast<size_t>(size), 0);
  // CreateBitmap expects each one-bit row padded to 16 bits: a size of 20 gives (20 + 15) / 16 * 2
  // = 4 bytes a row.
  HBITMAP mask = CreateBitmap(size, size, 1, 1, zeros.data());
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmColor = color;
  ii.hbmMask = mask;
  HICON icon = mask ? CreateIconIndirect(&ii) : nullptr;
  // CreateIconIndirect makes its own copies, so both bitmaps are released here whether or not it
  // succeeded.
  DeleteObject(color);
  if (mask) DeleteObject(mask);
  return icon;
}

// Prefers the icon resource of the running executable, one handle for both sizes, and draws the
// icons when there is none. With neither, the window keeps what it has.
void applyWindowIcons(HWND window) {
  if (!window) return;
  HICON big = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(3));
  HICON small = big;
  if (!big) {
    // The statics are filled the first time the resource is missing and are not destroyed, because
    // the window class goes on referring to them. A failed drawing is remembered too and not tried
    // again.
    static HICON drawn_big = drawnIcon(256);
    static HICON drawn_small = drawnIcon(64);
    big = drawn_big;
    small = drawn_small;
  }
  if (!big) return;
  SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  SetClassLongPtrW(window, GCLP_HICON, reinterpret_cast<LONG_PTR>(big));
  SetClassLongPtrW(window, GCLP_HICONSM, reinterpret_cast<LONG_PTR>(small));
}

// Prepares the handle at the system's small icon width; nothing appears in the notification area
// until Add.
TrayIcon::TrayIcon(HWND owner, const std::string& png) : owner_(owner) {
  icon_ = iconFromPNG(png, GetSystemMetrics(SM_CXSMICON));
  if (!icon_) icon_ = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
}

TrayIcon::~TrayIcon() {
  NOTIFYICONDATAW d = data(0);
  Shell_NotifyIconW(NIM_DELETE, &d);
  if (menu_) DestroyMenu(menu_);
  if (icon_) DestroyIcon(icon_);
}

// The shell identifies the icon by the pair of owner_ and kTrayID, so every add, change and delete
// starts from this record. Flags of 0 suffice for a delete.
NOTIFYICONDATAW TrayIcon::data(UINT flags) const {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof(d);
  d.hWnd = owner_;
  d.uID = kTrayID;
  d.uFlags = flags;
  return d;
}

// May be called again to put the icon back, since the picture and the tooltip come from icon_ and
// tip_.
Error TrayIcon::Add() {
  NOTIFYICONDATAW d = data(NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP);
  d.uCallbackMessage = kTrayCallback;
  d.hIcon = icon_;
  copyInto(d.szTip, kTipSize, tip_);
  // An icon left by an earlier Explorer would make the add fail.
  NOTIFYICONDATAW old = data(0);
  Shell_NotifyIconW(NIM_DELETE, &old);
  // The callback keeps the first version's form: the mouse message itself.
  if (!Shell_NotifyIconW(NIM_ADD, &d))
    return NewError("Shell_NotifyIconW: the notification area refused the icon");
  return {};
}

// The text is stored first, so a tooltip set before Add, when the modify has nothing to change,
// still appears once the icon is added.
void TrayIcon::SetTooltip(const std::string& tooltip) {
  tip_ = fitUTF16(tooltip, kTipSize);
  NOTIFYICONDATAW d = data(NIF_TIP | NIF_SHOWTIP);
  copyInto(d.szTip, kTipSize, tip_);
  Shell_NotifyIconW(NIM_MODIFY, &d);
}

// The first call fixes the number of entries and the places of the separators; later calls rewrite
// labels, states and handlers by position. With five entries built and three passed, the last two
// stay as they were.
void TrayIcon::SetMenu(const std::vector<DesktopShell::MenuItem>& items) {
  if (!menu_) {
    menu_ = CreatePopupMenu();
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].Separator) {
        AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr);
      } else {
        std::wstring label = menuLabel(items[i].Label);
        // The command id is the entry's index above kMenuFirst, and separators use up an index
        // too: for Open, separator, Quit, the ids are kMenuFirst and kMenuFirst + 2. Command
        // reverses this.
        AppendMenuW(menu_, MF_STRING | (items[i].Disabled ? MF_GRAYED : 0), kMenuFirst + i, label.c_str());
      }
    }
    items_ = items;
    return;
  }
  for (size_t i = 0; i < items.size() && i < items_.size(); ++i) {
    if (items_[i].Separator) continue;
    std::wstring label = menuLabel(items[i].Label);
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof(mi);
    mi.fMask = MIIM_STRING | MIIM_STATE;
    mi.dwTypeData = label.data();
    mi.fState = items[i].Disabled ? MFS_GRAYED : MFS_ENABLED;
    // TRUE selects the entry by position rather than by command id.
    SetMenuItemInfoW(menu_, static_cast<UINT>(i), TRUE, &mi);
    items_[i].Label = items[i].Label;
    items_[i].Disabled = items[i].Disabled;
    items_[i].OnClick = items[i].OnClick;
  }
}

// Returns true when a handler ran. The lower bound is tested first because the unsigned
// subtraction would wrap for a smaller id.
bool TrayIcon::Command(UINT id) {
  if (id < kMenuFirst || id - kMenuFirst >= items_.size()) return false;
  // A copy: the handler may change the menu.
  DesktopShell::MenuItem item = items_[id - kMenuFirst];
  if (item.Separator || item.Disabled || !item.OnClick) return false;
  item.OnClick();
  return true;
}

void TrayIcon::ShowMenu() {
  if (!menu_) return;
  POINT pt;
  GetCursorPos(&pt);
  // Without the foreground the menu would stay open when the person clicks
  // elsewhere.
  SetForegroundWindow(owner_);
  UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  // Without TPM_RETURNCMD the choice arrives at owner_ as a WM_COMMAND carrying the id given in
  // SetMenu.
  TrackPopupMenu(menu_, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, pt.x, pt.y, 0, owner_, nullptr);
  // An empty message makes the owner's thread switch tasks once the menu ends; without it, the
  // next opening of the menu can close again at once.
  PostMessageW(owner_, WM_NULL, 0, 0);
}

// Changes the existing icon, so it returns an error when Add has not put one there.
Error TrayIcon::Balloon(const Note& note) {
  NOTIFYICONDATAW d = data(NIF_INFO);
  // A balloon without a body is not shown: a title alone becomes the body.
  if (note.Body.empty()) {
    copyInto(d.szInfo, kBalloonBody, fitUTF16(note.Title, kBalloonBody));
  } else {
    copyInto(d.szInfoTitle, kBalloonTitle, fitUTF16(note.Title, kBalloonTitle));
    copyInto(d.szInfo, kBalloonBody, fitUTF16(note.Body, kBalloonBody));
  }
  d.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
  if (!Shell_NotifyIconW(NIM_MODIFY, &d)) return NewError("Shell_NotifyIconW: the notification was refused");
  return {};
}

}  // namespace tarnel::ui::winshell
