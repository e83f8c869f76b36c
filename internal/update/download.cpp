// The installer's download and its checks against the signed manifest, and
// the highest version this computer verified.
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/origin/origin.hpp"
#include "internal/release/release.hpp"
#include "internal/update/http.hpp"
#include "internal/update/update.hpp"
#include "internal/update/verified.hpp"

namespace tarnel::update {

namespace {

// Applies to the manifest and to the signature separately, and only when no HTTP client is set: a
// client given in HTTP brings its own Timeout instead.
constexpr std::chrono::seconds kSmallTimeout{120};
constexpr std::chrono::seconds kInstallerTimeout{600};

// Shortens hashes for error messages; a text of fewer than 12 characters comes back whole.
std::string first12(std::string_view s) {
  return std::string(s.substr(0, 12));
}

// The installer's name: the last element of the release's file name. A name
// that would step out of the updates folder is refused.
Result<std::string> installerName(std::string_view file) {
  // Both separators count on every platform: "v2/tarnel.msi" and "v2\tarnel.msi" both give
  // "tarnel.msi". A name ending in a separator gives an empty element, which is refused below.
  size_t cut = file.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? file : file.substr(cut + 1));
  // A NUL would cut the name short in a C call, and on Windows a colon can name a drive or an
  // alternate data stream.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos ||
      name.find(':') != std::string::npos) {
    return Fail(Errorf("the release names no usable installer file: %q", file));
  }
  return name;
}

// Two checks of one process (the window's checker and a person's check) may
// download the same release at once: one ".part" file is written by one of
// them at a time.
std::mutex& pathLock(const std::filesystem::path& path) {
  // mu guards only the map and is released on return; the caller then locks the mutex it was
  // given. Entries are never erased, so the reference stays valid for the life of the process. The
  // key is the path's text as passed, so callers must build the same path in the same way.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(mu);
  std::unique_ptr<std::mutex>& m = locks[fsutil::ToUtf8(path)];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::FILE* openForWriting(const std::filesystem::path& path) {
  return sysenv::OpenFile(path, "wb");
}

// Meant for error paths: the error_code overload does not throw, and its result is dropped so that
// the caller can report the first failure.
void removeQuietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

std::filesystem::path Updater::updatesDir() const {
  return fsutil::FromUtf8(Dir) / "updates";
}

Result<std::string> fileSHA256(const Context& ctx, const std::filesystem::path& path) {
  Result<crypto::FileDigest> d = crypto::Sha256File(ctx, path);
  if (!d) return Fail(d.error());
  return d->hex;
}

// Reads a small body into memory. A body longer than limit comes back cut to limit bytes, not as
// an error, because detail::get counts ErrEnough as success. With limit 10 and 8 bytes held, a
// piece of 5 adds 2 and ends the transfer.
Result<std::string> Updater::fetch(const Context& ctx, const std::string& url, int64_t limit) {
  HTTPClient client = HTTP.value_or(HTTPClient{.Timeout = kSmallTimeout});
  std::string body;
  Result<int> status = detail::get(ctx, client, url, [&](std::string_view piece) -> Error {
    // Cannot wrap below zero: a piece that would fill the room ends the transfer, so body never
    // grows past limit.
    size_t room = static_cast<size_t>(limit) - body.size();
    if (piece.size() >= room) {
      body.append(piece.substr(0, room));
      return detail::ErrEnough;
    }
    body.append(piece);
    return {};
  });
  if (!status) return Fail(status.error());
  // detail::get reports other statuses as a success with an empty body, so they have to be turned
  // into errors here.
  if (*status != 200) return Fail(Errorf("HTTP %d", *status));
  return body;
}

// An empty result stands for no record, and the callers then skip their version comparison.
std::string Updater::highestSeen() const {
  Result<std::string> text = fsutil::ReadFile(updatesDir() / "highest", {.max_bytes = 4096});
  if (!text) return "";
  return std::string(strutil::TrimSpace(*text));
}

// The record only rises: with 1.4.0 on disk, remembering 1.3.0 or 1.4.0 writes nothing and still
// succeeds.
Error Updater::rememberSeen(std::string_view version) const {
  // Two checks at once on one folder write the record one after the other.
  std::lock_guard lock(pathLock(updatesDir() / "highest"));
  // Read again under the lock, since manifestSHA256 compared versions without it and another check
  // may have written a higher one meanwhile.
  std::string highest = highestSeen();
  if (!highest.empty() && !Newer(version, highest)) return {};
  if (Error e = fsutil::MkdirAll(updatesDir(), 0700)) return e;
  return fsutil::WriteFileAtomic(updatesDir() / "highest", std::string(version) + "\n", {.mode = 0600});
}

// Gives the hash and size that download must hold the installer to. Nothing in the manifest is
// read before its signature verifies, and the version is recorded only after every comparison has
// passed, so a refused release leaves the record as it was.
Result<Updater::Signed> Updater::manifestSHA256(const Context& ctx, const api::Release& rel,
                                                std::string_view name) {
  std::string_view key = ReleaseKey.empty() ? release::BuiltInKey() : std::string_view(ReleaseKey);
  if (rel.ManifestURL.empty() || rel.ManifestSignatureURL.empty()) {
    return Fail(
        Errorf("the Tarnel published no signed manifest for %s: %w", rel.Version, release::ErrNotSigned));
  }
  Result<std::string> manifest = fetch(ctx, rel.ManifestURL, kManifestLimit);
  if (!manifest) return Fail(Errorf("the release manifest could not be read: %w", manifest.error()));
  Result<std::string> signature = fetch(ctx, rel.ManifestSignatureURL, kSignatureLimit);
  if (!signature) return Fail(Errorf("the manifest signature could not be read: %w", signature.error()));
  Result<release::Manifest> m = release::Verify(*manifest, *signature, key);
  if (!m) return Fail(m.error());

  std::string_view offered = rel.Version;
  // One leading "v" is dropped from the offer alone: "v1.4.0" matches a manifest for "1.4.0".
  if (offered.starts_with('v')) offered.remove_prefix(1);
  if (offered != m->Version) {
    return Fail(Errorf("the manifest is for version %s and the Tarnel offered %s", m->Version, rel.Version));
  }
  // Only a strictly higher record refuses, so the version already verified can be downloaded
  // again.
  if (std::string highest = highestSeen(); !highest.empty() && Newer(highest, m->Version)) {
    return Fail(Errorf(
        "the manifest is for %s and this computer already verified %s: a release does not go backwards",
        m->Version, highest));
  }
  std::optional<release::File> f = m->File(name);
  if (!f) return Fail(Errorf("%s is not in the signed manifest of %s", name, m->Version));
  if (f->SHA256.size() != 64) return Fail(Errorf("the manifest gives no usable sha256 for %s", name));
  // The two hashes may differ in letter case, but the offer and the manifest must name the same
  // file content.
  if (!strutil::EqualFold(f->SHA256, rel.SHA256)) {
    return Fail(Errorf("the Tarnel says %s and the signed manifest says %s for %s", first12(rel.SHA256),
                       first12(f->SHA256), name));
  }
  // Without this record an older signed release could be offered later and
  // taken: no installer is kept until it is written.
  if (Error e = rememberSeen(m->Version)) {
    return Fail(Errorf("the highest verified version could not be recorded: %w", e));
  }
  // Lower case because download compares it with the computed digests by plain ==.
  return Signed{strutil::ToLower(f->SHA256), f->Bytes};
}

// Returns the path of an installer that matches the signed manifest, reusing one already on disk
// when its hash fits. The manifest is settled before the installer is requested, so its size can
// bound the transfer.
Result<std::filesystem::path> Updater::download(const Context& ctx, const api::Release& rel) {
  if (rel.SHA256.size() != 64) return Fail(NewError("the release has no sha256: refusing to install"));
  Result<std::string> name = installerName(rel.File);
  if (!name) return Fail(name.error());
  Result<Signed> want = manifestSHA256(ctx, rel, *name);
  if (!want) return Fail(want.error());

  std::filesystem::path dir = updatesDir();
  if (Error e = fsutil::MkdirAll(dir, 0700)) return Fail(e);
  std::filesystem::path path = dir / fsutil::FromUtf8(*name);
  // Held to the end, transfer included: a second caller for the same file waits here, then finds
  // the finished installer below and need not download it. rememberSeen has released its own lock
  // by now, so the two are not held together.
  std::lock_guard path_lock(pathLock(path));

  // Marked and then recorded as verified: only a file that passed every
  // check can be installed later.
  auto keep = [&](const std::string& hash) -> Result<std::filesystem::path> {
    // A file that cannot be marked is deleted, even one reused from an earlier download.
    if (Error e = origin::Mark(path, rel.URL)) {
      removeQuietly(path);
      return Fail(Errorf(
          "the installer could not be marked as downloaded from the Internet, so it is not kept: %w", e));
    }
    rememberVerified(path, hash);
    return path;
  };

  // A file that differs or cannot be read falls through to a new download, which replaces it. A
  // match still goes through keep, because the verified record lives in memory and is empty after
  // a restart.
  if (fsutil::Exists(path)) {
    if (Result<std::string> have = fileSHA256(ctx, path); have && *have == want->SHA256) return keep(*have);
  }

  std::filesystem::path part = path;
  part += ".part";
  std::FILE* out = openForWriting(part);
  if (!out) return Fail(fsutil::MakePathError("open", part, errno));
  // A manifest without a positive size falls back to the fixed bound.
  const int64_t limit = want->Bytes > 0 ? want->Bytes + kSizeMargin : kUnsizedLimit;
  int64_t got = 0;
  crypto::Sha256 hash;
  Error write_err;
  HTTPClient client = HTTP.value_or(HTTPClient{.Timeout = kInstallerTimeout});
  Result<int> status = detail::get(ctx, client, rel.URL, [&](std::string_view piece) -> Error {
    // One byte past the limit is enough to know the file is too large.
    int64_t room = limit + 1 - got;
    // With a limit of 100 and 96 bytes written, room is 5: a piece of 8 is cut to 5, got becomes
    // 101 and the size check below refuses the file. Exactly 100 bytes pass.
    bool enough = static_cast<int64_t>(piece.size()) >= room;
    if (enough) piece = piece.substr(0, static_cast<size_t>(room));
    if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
      write_err = fsutil::MakePathError("write", part, errno);
      return write_err;
    }
    // Hashes just what was written, after any cut, so the digest needs no second read of the file.
    hash.Update(piece);
    got += static_cast<int64_t>(piece.size());
    return enough ? detail::ErrEnough : Error{};
  });
  if (!status || *status != 200) {
    // Closed before removal, since Windows does not normally delete a file that is still open.
    std::fclose(out);
    removeQuietly(part);
    if (!status) return Fail(status.error());
    return Fail(Errorf("download: HTTP %d", *status));
  }
  // Closing flushes what fwrite buffered, so a full disk may show only here.
  if (std::fclose(out) != 0) return Fail(fsutil::MakePathError("close", part, errno));
  // Stopping at the limit counts as a successful transfer with status 200, so the size needs its
  // own test.
  if (got > limit) {
    removeQuietly(part);
    return Fail(
        Errorf("the download is larger than the signed manifest says (%d bytes): refusing it", want->Bytes));
  }
  std::string have = hash.FinalHex();
  if (have != want->SHA256) {
    removeQuietly(part);
    return Fail(Errorf("sha256 mismatch: the file is %s, the signed manifest says %s", first12(have),
                       first12(want->SHA256)));
  }
  std::error_code ec;
  // The final name appears only after the size and hash have passed; keep must follow, as it marks
  // the file at that name.
  std::filesystem::rename(part, path, ec);
  if (ec) {
    removeQuietly(part);
    return Fail(fsutil::MakePathError("rename", part, ec.value()));
  }
  return keep(have);
}

}  // namespace tarnel::update
