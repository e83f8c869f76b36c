#include "internal/print/output.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"

namespace tarnel::print {

namespace fs = std::filesystem;

namespace {

// What stands after the last "/" or "\", trailing separators ignored.
std::string_view lastElement(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  auto sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

bool deviceName(std::string_view name) {
  // Windows takes these as devices with any extension, and blanks before it.
  std::string stem = strutil::ToUpper(strutil::TrimRight(name.substr(0, name.find('.')), " "));
  static const std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto d : plain) {
    if (stem == d) return true;
  }
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")))
    return stem[3] >= '0' && stem[3] <= '9';
  // COM¹, COM², COM³ and the same for LPT.
  if (stem.size() == 5 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] == '\xC2') {
    return stem[4] == '\xB9' || stem[4] == '\xB2' || stem[4] == '\xB3';
  }
  return false;
}

bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found ||
         (ec && ec != std::errc::no_such_file_or_directory);
}

}  // namespace

Error CheckFileName(std::string_view name) {
  auto refuse = [&] { return Errorf("%q: %w", name, ErrRefusedFileName); };
  if (name.empty() || name == "." || name == "..") return refuse();
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == ':') return refuse();
  }
  if (name.back() == '.' || name.back() == ' ') return refuse();
  if (deviceName(name)) return refuse();
  return {};
}

namespace {

// The first of "stem (2).ext" … "stem (9999).ext" that taken refuses; empty
// when all are taken.
template <typename Taken>
std::string freeName(std::string_view name, const Taken& is_taken) {
  std::string_view stem = name, ext;
  if (auto dot = name.rfind('.');
      dot != std::string_view::npos && name.find_first_of("/\\", dot) == std::string_view::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 2; n <= 9999; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
    if (!is_taken(candidate)) return candidate;
  }
  return {};
}

}  // namespace

fs::path nextFree(const fs::path& folder, std::string_view name) {
  std::string free =
      freeName(name, [&](const std::string& c) { return taken(folder / fsutil::FromUtf8(c)); });
  return free.empty() ? fs::path() : folder / fsutil::FromUtf8(free);
}

Result<std::string> OutputFolderIdentity(const fs::path& folder) {
  Result<detail::OutputDir> dir = detail::OutputDir::Open(folder);
  if (!dir) return Fail(dir.error());
  return dir->Identity();
}

Result<fs::path> WriteOutput(const fs::path& folder, std::string_view name, std::string_view on_exists,
                             std::istream& content, std::string_view identity, std::string* opened) {
  // A folder that went is made anew only when nothing says which directory
  // it must be: one made now would not be the one registered.
  if (identity.empty()) {
    if (Error e = fsutil::MkdirAll(folder, 0755)) return Fail(e);
  }
  std::string_view base_view = lastElement(strutil::TrimSpace(name));
  if (base_view.empty() || base_view == ".") return Fail(ErrEmptyFileName);
  if (Error e = CheckFileName(base_view)) return Fail(e);
  const std::string base(base_view);
  Result<detail::OutputDir> dir = detail::OutputDir::Open(folder);
  if (!dir) return Fail(dir.error());
  if (!identity.empty() && dir->Identity() != identity) return Fail(ErrReplacedFolder);
  if (opened) *opened = dir->Identity();

  const bool skip = on_exists == "skip", overwrite = on_exists == "overwrite";
  auto isTaken = [&](const std::string& n) { return dir->Taken(n); };
  std::string target = base;
  if (dir->Taken(target)) {
    if (skip) return fs::path();
    if (!overwrite) {
      target = freeName(base, isTaken);
      if (target.empty()) return Fail(Errorf("%s: %w", base, ErrNoFreeName));
    }
  }

  std::optional<detail::NewFile> file;
  Result<std::string> made = fsutil::CreateUniqueName(".morvik-", ".part", [&](const std::string& n) {
    auto f = dir->Create(n);
    if (!f) return f.error();
    file.emplace(std::move(*f));
    return Error{};
  });
  if (!made) return Fail(made.error());
  const std::string temp = *made;
  auto drop = [&](Error e) -> Result<fs::path> {
    dir->Remove(temp);
    return Fail(std::move(e));
  };

  std::string buf(64 * 1024, '\0');
  while (content) {
    content.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize got = content.gcount();
    if (got > 0) {
      if (Error e = file->Write(std::string_view(buf.data(), static_cast<size_t>(got)))) {
        (void)file->Close();  // the write's failure is the one reported
        return drop(e);
      }
    }
  }
  if (content.bad() || !content.eof()) {
    (void)file->Close();  // the stream's failure is the one reported
    return drop(Errorf("read %s: the content broke off", base));
  }
  (void)file->MakeReadable();  // the file is written; a mode it keeps is no failure
  if (Error e = file->Close()) return drop(e);

  // Replacing is one step of the file system, so the old file stays whole
  // until the new one takes its place. Otherwise the name is claimed in the
  // rename itself: a name taken meanwhile moves on to the next free one.
  while (true) {
    Error e = dir->Rename(temp, target, overwrite);
    if (!e) break;
    if (overwrite || !Is(e, fsutil::ErrExist)) return drop(e);
    if (skip) {
      // Taken since it was looked at: still a skip.
      dir->Remove(temp);
      return fs::path();
    }
    target = freeName(base, isTaken);
    if (target.empty()) return drop(Errorf("%s: %w", base, ErrNoFreeName));
  }
  return dir->PathOf(target);
}

}  // namespace tarnel::print
