// Unpacking a driver package (a ZIP file) into the installer's temporary
// folder: every entry must land inside the folder, and an archive that would
// write more than a driver package ever holds is refused.
#include <zip.h>

#include <fstream>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/print/install.hpp"

namespace tarnel::print {

namespace fs = std::filesystem;

namespace {

// Both separators count on every platform, so that a name means the same
// path here as on Windows.
fs::path portable(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '/' || c == '\\') c = static_cast<char>(fs::path::preferred_separator);
  }
  return fsutil::FromUtf8(s);
}

bool hasDrive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

bool inside(const fs::path& target, const fs::path& base) {
  if (target == base) return true;
  fs::path::string_type t = target.native(), b = base.native();
  return t.size() > b.size() && t.compare(0, b.size(), b) == 0 &&
         t[b.size()] == fs::path::preferred_separator;
}

std::string zipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

struct Archive {
  zip_t* z = nullptr;
  ~Archive() {
    if (z) zip_discard(z);
  }
};

// Writes one entry to target (0644). More than limit bytes fail: the header's
// size is only a claim, so the bytes themselves are counted.
Error extract(zip_t* z, zip_uint64_t index, std::string_view name, const fs::path& target, uint64_t limit,
              uint64_t& total, uint64_t total_limit) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (f == nullptr) return NewError("zip: open " + std::string(name) + ": " + zip_strerror(z));
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{f};
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return NewError("open " + fsutil::ToUtf8(target) + ": cannot create the file");
  std::error_code ec;
  fs::permissions(
      target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
      fs::perm_options::replace, ec);
  char buf[64 * 1024];
  uint64_t written = 0;
  Error copy_err;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      copy_err = NewError("zip: read " + std::string(name) + ": " + zip_file_strerror(f));
      break;
    }
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    total += static_cast<uint64_t>(n);
    if (written > limit) {
      copy_err = Errorf("%w: %q is larger than allowed", ErrInstallRefused, name);
      break;
    }
    if (total > total_limit) {
      copy_err = Errorf("%w: the package unpacks to more than allowed", ErrInstallRefused);
      break;
    }
    out.write(buf, n);
    if (!out) {
      copy_err = NewError("write " + fsutil::ToUtf8(target) + ": cannot write the file");
      break;
    }
  }
  out.close();
  if (copy_err) return copy_err;
  if (!out) return NewError("close " + fsutil::ToUtf8(target) + ": cannot write the file");
  return {};
}

}  // namespace

Result<fs::path> unzipInto(const fs::path& zip_path, const fs::path& folder, std::string_view inf,
                           const UnzipLimits& limits) {
  fs::path clean = portable(inf).lexically_normal();
  const std::u8string generic = clean.generic_u8string();
  const std::string clean_text(generic.begin(), generic.end());
  if (inf.empty() || clean.is_absolute() || clean.has_root_path() || hasDrive(clean_text) ||
      clean_text.starts_with(".."))
    return Fail(Errorf("%w: the .inf must be a path inside the package", ErrInstallRefused));

  int code = 0;
  Archive a;
  // libzip takes names in UTF-8 on every system.
  std::u8string u8 = zip_path.u8string();
  a.z = zip_open(std::string(u8.begin(), u8.end()).c_str(), ZIP_RDONLY, &code);
  if (a.z == nullptr)
    return Fail(NewError("zip: open " + fsutil::ToUtf8(zip_path) + ": " + zipErrorText(code)));

  std::error_code ec;
  fs::path base = fs::absolute(folder, ec);
  if (ec) return Fail(NewError("abs " + fsutil::ToUtf8(folder) + ": " + ec.message()));
  base = base.lexically_normal();
  if (base.has_filename() == false && base.has_parent_path()) base = base.parent_path();

  zip_int64_t count = zip_get_num_entries(a.z, 0);
  if (count < 0) return Fail(NewError("zip: " + std::string(zip_strerror(a.z))));
  if (static_cast<uint64_t>(count) > limits.MaxEntries)
    return Fail(Errorf("%w: the package holds too many files", ErrInstallRefused));

  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(a.z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return Fail(NewError("zip: " + std::string(zip_strerror(a.z))));
    std::string name = st.name;
    fs::path target = (base / portable(name)).lexically_normal();
    if (!target.has_filename() && target.has_parent_path() && target != base) target = target.parent_path();
    if (!inside(target, base))
      return Fail(Errorf("%w: %q leaves the package folder", ErrInstallRefused, name));
    bool dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (dir) {
      fs::create_directories(target, ec);
      if (ec) return Fail(NewError("mkdir " + fsutil::ToUtf8(target) + ": " + ec.message()));
      continue;
    }
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limits.MaxEntryBytes)
      return Fail(Errorf("%w: %q is larger than allowed", ErrInstallRefused, name));
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Fail(NewError("mkdir " + fsutil::ToUtf8(target.parent_path()) + ": " + ec.message()));
    if (Error e = extract(a.z, static_cast<zip_uint64_t>(i), name, target, limits.MaxEntryBytes, total,
                          limits.MaxTotalBytes))
      return Fail(e);
  }

  fs::path found = base / clean;
  if (!fs::is_regular_file(found, ec))
    return Fail(Errorf("%w: no %s in the package", ErrInstallRefused, inf));
  return found;
}

}  // namespace tarnel::print
