/*
 * Carries an install from a person's process to an elevated one and its outcome back.
 * installElevated takes the package's digest, writes the spec into a new exchange folder, calls
 * the elevation hook and reads the result file. On the other side installFromSpec reads and
 * deletes the spec, copies the package to a protected folder, compares the copy with the digest
 * and installs from that copy; writeInstallResult then reports. The copy has to come before the
 * comparison, or the file could change between the check and its use.
 */
#include "internal/print/install_helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/platform/acl.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tarnel::print {

namespace fs = std::filesystem;

namespace {

// An empty path removes nothing, so an object can be declared early and given its folder later, as
// installFromSpec does.
struct RemoveDir {
  fs::path dir;
  ~RemoveDir() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

Error elevationFailed(std::string_view output, const Error& failure) {
  std::string_view out = strutil::TrimSpace(output);
  // The output wins over the failure's text, which wins over the fixed words.
  return NewError(
      "administrator rights could not be obtained: " +
      (out.empty() ? (failure ? failure.Text() : std::string("no reason given")) : std::string(out)));
}

bool declinedText(std::string_view output) {
  // Looks for the English and the Spanish wording anywhere in the text, with case as written.
  return output.find("canceled by the user") != std::string_view::npos ||
         output.find("cancelada por el usuario") != std::string_view::npos;
}

Result<std::string> hashReader(std::istream& in) {
  crypto::Sha256 h;
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets eof and fail, yet its bytes count, hence
    // gcount and not the stream's state.
    if (in.gcount() > 0) h.Update(buf, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also sets failbit, so only badbit stands for a real read error.
  if (in.bad()) return Fail(NewError("read: the stream failed"));
  return h.FinalHex();
}

Result<std::string> fileSHA256(const fs::path& path) {
  Result<crypto::FileDigest> d = crypto::Sha256File(Background(), path);
  if (!d) return Fail(d.error());
  return d->hex;
}

Error sameSHA256(const fs::path& path, std::string_view want) {
  std::string w = strutil::ToLower(strutil::TrimSpace(want));
  // Checks the length alone; a 64-character text that is no digest fails at the comparison below.
  if (w.size() != 64) return Errorf("%w: no sha256 for the package", ErrInstallRefused);
  Result<std::string> got = fileSHA256(path);
  if (!got) return got.error();
  if (*got != w) return Errorf("%w: the package changed after it was checked", ErrInstallRefused);
  return {};
}

Error installElevated(const Context& ctx, InstallSpec spec, const ElevateFunc& elevate) {
  if (!elevate) return errNoElevation;
  // A digest that the caller already set is kept and travels as it is. The spec is taken by value,
  // so filling it in does not touch the caller's.
  if (!spec.Package.empty() && spec.PackageSHA256.empty()) {
    Result<std::string> sum = fileSHA256(fsutil::FromUtf8(spec.Package));
    if (!sum) return sum.error();
    spec.PackageSHA256 = *sum;
  }
  Result<fs::path> dir = detail::makeTempDir("tarnel-local-install-");
  if (!dir) return dir.error();
  RemoveDir cleanup{*dir};
  fs::path spec_file = *dir / "spec.json";
  fs::path result_file = *dir / "result.json";
  if (Error e = fsutil::WriteFileAtomic(spec_file, json::DumpCompact(spec.ToJson()), {.mode = 0600}))
    return e;
  Error e = elevate(ctx, {"install-printer", "--spec-file", fsutil::ToUtf8(spec_file), "--result-file",
                          fsutil::ToUtf8(result_file)});
  // A hook without an error is not yet a success: the result file still has to be there and say
  // so.
  if (!e) return ReadInstallResult(result_file);
  // A helper that ran and failed ends with a non-zero status, which the hook
  // turns into its own text; the helper's result says what went wrong.
  if (e != ErrAdminDeclined && fs::exists(result_file)) {
    // A result that reports no error does not override the hook's failure, which is then returned
    // below.
    if (Error helper = ReadInstallResult(result_file)) return helper;
  }
  return e;
}

namespace {

// The package copied into a new folder that only the helper's account (the
// administrators on Windows) can write; the copy is made fresh, never through
// a link.
Result<fs::path> privateCopy(const fs::path& package, fs::path& folder) {
  Result<fs::path> dir = detail::makeTempDir("tarnel-local-helper-");
  if (!dir) return Fail(dir.error());
  // Handed out before the next step can fail, so that the caller's cleanup removes the folder on
  // every error from here on.
  folder = *dir;
  // Protected while still empty, before the first byte of the package goes in.
  if (Error e = platform::protectDir(*dir, platform::kServiceDirSDDL)) return Fail(e);
  std::string name = fsutil::ToUtf8(package.filename());
  // These names would point at the folder itself or its parent and not at a file inside.
  if (name.empty() || name == "." || name == "..") name = "package";
  fs::path copy = *dir / fsutil::FromUtf8(name);
  std::ifstream in(package, std::ios::binary);
  if (!in) return Fail(fsutil::MakePathError("open", package, errno));
  Result<Fd> file = fsutil::CreateNew(copy, 0600);
  if (!file) return Fail(file.error());
  const int fd = file->get();
  char buf[64 * 1024];
  Error err;
  // The inner loop continues after a short write from where it stopped. Its break leaves only that
  // loop; the !err here ends the outer one.
  while (in && !err) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    for (std::streamsize off = 0; off < n;) {
#ifdef _WIN32
      int w = ::_write(fd, buf + off, static_cast<unsigned>(n - off));
#else
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
#endif
      if (w <= 0) {
        err = fsutil::MakePathError("write", copy, errno);
        break;
      }
      off += w;
    }
  }
  if (!err && in.bad()) err = fsutil::MakePathError("read", package, EIO);
  // Some write errors show up only at close, so its status counts, though an earlier error is
  // kept.
  if (file->Close() != 0 && !err) err = fsutil::MakePathError("close", copy, errno);
  if (err) return Fail(err);
  return copy;
}

}  // namespace

Error installFromSpec(const fs::path& path) {
  // The exchange folder is the person's: a link in place of the file would
  // have this elevated process read (and report on) a file of its choosing.
  Result<std::string> text = fsutil::ReadFile(path, {.refuse_symlink = true, .max_bytes = 0});
  // Whatever happens next, the spec file does not stay behind.
  std::error_code ec;
  // Removed before parsing, so that unreadable or refused specs are deleted too.
  fs::remove(path, ec);
  if (!text) return Errorf("what to install could not be read: %w", text.error());
  Result<json::Value> v = json::Parse(*text);
  if (!v) return Errorf("what to install is not readable: %w", v.error());
  Result<InstallSpec> spec = InstallSpec::FromJson(*v);
  if (!spec) return Errorf("what to install is not readable: %w", spec.error());

  // Declared outside the block below: the private copy has to last until InstallPrinter has
  // unpacked it.
  RemoveDir cleanup;
  if (!spec->Package.empty()) {
    std::string w = strutil::ToLower(strutil::TrimSpace(spec->PackageSHA256));
    // Refused before copying, so that a package without a digest costs no work.
    if (w.size() != 64) return Errorf("%w: no sha256 for the package", ErrInstallRefused);
    Result<fs::path> copy = privateCopy(fsutil::FromUtf8(spec->Package), cleanup.dir);
    if (!copy) return copy.error();
    if (Error e = sameSHA256(*copy, spec->PackageSHA256)) return e;
    // From here on the spec names the private copy, and the person's file is not opened again.
    spec->Package = fsutil::ToUtf8(*copy);
  }
  // No caller can cancel this run; the limit is the one that InstallPrinter sets itself.
  return InstallPrinter(Background(), *spec);
}

Error writeInstallResult(const fs::path& path, const InstallResult& result) {
  std::string text = json::DumpCompact(result.ToJson());
  Result<Fd> file = fsutil::CreateNew(path, 0644);
  if (!file) return file.error();
  const int fd = file->get();
  Error err;
#ifdef _WIN32
  if (::_write(fd, text.data(), static_cast<unsigned>(text.size())) != static_cast<int>(text.size()))
    err = fsutil::MakePathError("write", path, errno);
#else
  // The umask may have narrowed the mode; the reader is the person's process.
  if (::fchmod(fd, 0644) != 0) err = fsutil::MakePathError("chmod", path, errno);
  // A short write counts as a failure and is not continued, so a cut result is reported as an
  // error.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    err = fsutil::MakePathError("write", path, errno);
#endif
  if (file->Close() != 0 && !err) err = fsutil::MakePathError("close", path, errno);
  return err;
}

}  // namespace tarnel::print
