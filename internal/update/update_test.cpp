/*
 * Tests the release checker, the interactive install's checks, version comparison and the Windows
 * command-line helpers. Feed publishes a release on a loopback server and signs its manifest, and
 * Checker builds updaters that share one temporary folder, so a test can follow a release from the
 * query through the manifest and its signature to the file on disk. Requests are counted at the
 * server, which shows at what point a refused release stopped and whether a file was reused. A
 * test changes Feed's fields before Serve, or replaces single routes after it, and then runs the
 * check.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/fsutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/release/release.hpp"
#include "internal/release/signer_testing.hpp"
#include "internal/update/installer.hpp"
#include "internal/update/update.hpp"
#include "tests/support/tarnel/server.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::update {
namespace {

namespace fs = std::filesystem;
using stub::Response;

using TempDir = ::tarnel::testing::TempDir;

// A loopback release feed: the Tarnel's releases/latest, and the manifest, its
// signature and the installer at addresses of their own.
struct Feed {
  release::testing::Signer signer;
  stub::Server server;
  std::string version = "1.6.0";           // what the Tarnel offers
  std::string manifest_version = "1.6.0";  // what the manifest says
  // The folder part is dropped: the local file is Tarnel-Local-1.6.0.msi directly under updates.
  std::string file = "builds/Tarnel-Local-1.6.0.msi";
  std::string installer = std::string(4096, 'x') + "the installer";
  int64_t manifest_bytes = -1;  // -1: the installer's size
  std::string release_sha;      // empty: the installer's hash
  std::string manifest_sha;     // empty: the installer's hash
  bool signature_url = true;
  // Borrowed, so the signer has to live until Serve has run. The updater still trusts the feed's
  // own signer, so its check of the signature fails.
  const release::testing::Signer* signed_by = nullptr;  // another key signs when set

  std::string Manifest() const {
    std::string sha = crypto::Sha256Hex(installer);
    // The installer is the second entry and its name differs in letter case from file, so a
    // passing download shows that the entry is looked up by name and that case is ignored.
    nlohmann::json m = {
        {"version", manifest_version},
        {"generated_at", "2026-12-01T10:00:00Z"},
        {"files",
         {{{"name", "notes.txt"}, {"sha256", std::string(64, '0')}, {"bytes", 3}},
          {{"name", "tarnel-local-1.6.0.MSI"},
           {"sha256", manifest_sha.empty() ? sha : manifest_sha},
           {"bytes", manifest_bytes < 0 ? static_cast<int64_t>(installer.size()) : manifest_bytes}}}}};
    return m.dump();
  }

  // Installs the routes as the fields stand now.
  void Serve() {
    // Everything is computed here and copied into the handlers; a field changed later needs
    // another Serve to have an effect.
    std::string sha = release_sha.empty() ? crypto::Sha256Hex(installer) : release_sha;
    nlohmann::json rel = {
        {"version", version},
        {"notes", "Mejoras"},
        {"file", file},
        {"url", server.URL() + "/files/installer.msi"},
        {"sha256", sha},
        {"manifest_url", server.URL() + "/files/manifest.json"},
        {"manifest_signature_url", signature_url ? server.URL() + "/files/manifest.sig" : ""}};
    server.Handle("GET", "releases/latest", [rel](const stub::Request&) { return Response::Json(200, rel); });
    std::string manifest = Manifest();
    std::string sig = (signed_by ? *signed_by : signer).Sign(manifest);
    server.Handle("GET", "/files/manifest.json", [manifest](const stub::Request&) {
      return Response::Text(200, manifest, "application/json");
    });
    server.Handle("GET", "/files/manifest.sig",
                  [sig](const stub::Request&) { return Response::Text(200, sig); });
    std::string body = installer;
    server.Handle("GET", "/files/installer.msi", [body](const stub::Request&) {
      return Response::Text(200, body, "application/octet-stream");
    });
  }

  size_t Downloads() const { return server.Count("GET", "/files/installer.msi"); }
  size_t ManifestFetches() const { return server.Count("GET", "/files/manifest.json"); }
};

// Updaters made from one Checker share its folder, which holds the installer and the highest
// verified version, so a second updater behaves like the program after a restart.
struct Checker {
  TempDir dir;
  std::vector<Check> reported;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();

  Updater For(Feed& feed) {
    Updater u;
    u.Client = api::New(feed.server.URL());
    u.Client.MaxAttempts = 1;
    u.Log = Logger({sink}, Level::Debug);
    u.Dir = dir.path.string();
    u.ReleaseKey = feed.signer.PublicKey();
    u.BuildVersion = "1.5.0";
    // Captures this, so the Checker has to outlive the updater.
    u.OnCheck = [this](const Check& c) { reported.push_back(c); };
    return u;
  }
  fs::path Updates() const { return dir.path / "updates"; }
  fs::path Installer() const { return Updates() / "Tarnel-Local-1.6.0.msi"; }
};

TEST(UpdaterCheck, AGoodReleaseIsDownloadedVerifiedAndReused) {
  Feed feed;
  feed.Serve();
  Checker k;
  Updater u = k.For(feed);
  Check c = u.check(Background());
  ASSERT_EQ(c.Error, "");
  EXPECT_TRUE(c.Available);
  EXPECT_EQ(c.Version, "1.6.0");
  EXPECT_EQ(c.Notes, "Mejoras");
  EXPECT_EQ(c.URL, feed.server.URL() + "/files/installer.msi");
  EXPECT_EQ(c.Path, k.Installer().string());
  EXPECT_EQ(::tarnel::testing::ReadAll(k.Installer()), feed.installer);
  EXPECT_FALSE(fs::exists(k.Installer().string() + ".part"));
  // The record that later checks compare against, so an older release is refused.
  EXPECT_EQ(::tarnel::testing::ReadAll(k.Updates() / "highest"), "1.6.0\n");
  EXPECT_EQ(fs::status(k.Updates()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(k.Updates() / "highest").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  char mark[512] = {0};
  ssize_t n = ::getxattr(k.Installer().c_str(), "user.xdg.origin.url", mark, sizeof mark);
  // getxattr adds no terminator and returns -1 on failure; the guard turns a failure into an empty
  // string, which then differs from the URL.
  EXPECT_EQ(std::string(mark, n > 0 ? static_cast<size_t>(n) : 0), c.URL);
  ASSERT_EQ(k.reported.size(), 1u);
  EXPECT_EQ(k.reported[0], c);
  EXPECT_NE(k.sink->Text().find("msg=\"update ready\" version=1.6.0 path="), std::string::npos)
      << k.sink->Text();
  EXPECT_EQ(feed.Downloads(), 1u);

  // The platform, the architecture and no account token.
  std::vector<stub::Request> asked = feed.server.RequestsTo("GET", "releases/latest");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Query("platform"), "windows");
  EXPECT_EQ(asked[0].Query("arch"), "amd64");
  EXPECT_FALSE(asked[0].HasHeader("Authorization"));

  // A second check verifies the manifest and the file again, without downloading it.
  Check again = u.check(Background());
  EXPECT_EQ(again, c);
  EXPECT_EQ(feed.Downloads(), 1u);
  // The manifest is fetched anew although the file is present: a local copy is not proof on its
  // own.
  EXPECT_EQ(feed.ManifestFetches(), 2u);

  // A file that no longer matches is downloaded again over it.
  { std::ofstream(k.Installer(), std::ios::binary) << "tampered"; }
  Check third = u.check(Background());
  EXPECT_EQ(third.Error, "");
  EXPECT_EQ(::tarnel::testing::ReadAll(k.Installer()), feed.installer);
  EXPECT_EQ(feed.Downloads(), 2u);
}

TEST(UpdaterCheck, RefusedReleasesLeaveNoInstaller) {
  release::testing::Signer other;
  std::string big(64 * 1024, 'b');
  struct Case {
    std::string name;
    std::function<void(Feed&)> setup;
    std::string want;  // the start of the check's error
    // False where the release is refused on its own fields, before the manifest is requested.
    bool fetched_manifest = true;
  };
  // A capital V is refused, although a small v passes in AReleaseDoesNotGoBackwards. In the
  // content case both hashes are the same wrong value, so the Tarnel and the manifest agree and
  // the difference shows after the download; the next case changes one alone and is refused on the
  // disagreement.
  std::vector<Case> cases = {
      {"another key", [&](Feed& f) { f.signed_by = &other; },
       "the release manifest is not signed by the key this agent trusts"},
      {"manifest of another version", [](Feed& f) { f.manifest_version = "1.6.1"; },
       "the manifest is for version 1.6.1 and the Tarnel offered 1.6.0"},
      {"capital V", [](Feed& f) { f.version = "V1.6.0"; },
       "the manifest is for version 1.6.0 and the Tarnel offered V1.6.0"},
      {"63-character hash", [](Feed& f) { f.release_sha = std::string(63, 'a'); },
       "the release has no sha256: refusing to install", false},
      {"no signature address", [](Feed& f) { f.signature_url = false; },
       "the Tarnel published no signed manifest for 1.6.0: ", false},
      {"one byte over the limit",
       [&](Feed& f) {
         // The limit is the signed size plus the margin, 100 + 1048576 = 1048676 bytes, and this
         // content has 1048677.
         f.installer = std::string((1 << 20) + 101, 'z');
         f.manifest_bytes = 100;
       },
       "the download is larger than the signed manifest says (100 bytes): refusing it"},
      {"content not as signed", [](Feed& f) { f.manifest_sha = f.release_sha = std::string(64, 'c'); },
       "sha256 mismatch: the file is "},
      {"Tarnel and manifest disagree", [](Feed& f) { f.release_sha = std::string(64, 'd'); },
       "the Tarnel says dddddddddddd and the signed manifest says "},
      {"manifest hash too short", [](Feed& f) { f.manifest_sha = "abc"; },
       "the manifest gives no usable sha256 for Tarnel-Local-1.6.0.msi"},
      {"not in the manifest", [](Feed& f) { f.file = "other.msi"; },
       "other.msi is not in the signed manifest of 1.6.0"},
      {"a name stepping out", [](Feed& f) { f.file = "builds/.."; },
       "the release names no usable installer file", false},
  };
  for (const Case& c : cases) {
    Feed feed;
    c.setup(feed);
    feed.Serve();
    Checker k;
    Updater u = k.For(feed);
    Check got = u.check(Background());
    // A refused release still counts as offered; the missing Path is what stops an install.
    EXPECT_TRUE(got.Available) << c.name;
    EXPECT_TRUE(got.Error.starts_with(c.want)) << c.name << ": " << got.Error;
    EXPECT_EQ(got.Path, "") << c.name;
    EXPECT_EQ(feed.ManifestFetches(), c.fetched_manifest ? 1u : 0u) << c.name;
    EXPECT_FALSE(fs::exists(k.Installer())) << c.name;
    EXPECT_FALSE(fs::exists(k.Installer().string() + ".part")) << c.name;
    EXPECT_NE(k.sink->Text().find("msg=\"update: download failed\""), std::string::npos) << c.name;
  }
}

// An installer is kept only together with its record; without the record a later check could
// accept an older release.
TEST(UpdaterCheck, AVersionThatCannotBeRecordedKeepsNoInstaller) {
  Feed feed;
  feed.Serve();
  Checker k;
  // Something in the record's place that a write cannot replace.
  fs::create_directories(k.Updates() / "highest" / "in-the-way");
  Updater u = k.For(feed);
  Check c = u.check(Background());
  EXPECT_TRUE(c.Error.starts_with("the highest verified version could not be recorded: ")) << c.Error;
  EXPECT_EQ(c.Path, "");
  EXPECT_FALSE(fs::exists(k.Installer()));

  fs::remove_all(k.Updates() / "highest");
  c = u.check(Background());
  EXPECT_EQ(c.Error, "");
  EXPECT_EQ(::tarnel::testing::ReadAll(k.Updates() / "highest"), "1.6.0\n");
  EXPECT_TRUE(fs::exists(k.Installer()));
}

TEST(UpdaterCheck, TheNoSignatureErrorIsTheNotSignedSentinel) {
  Feed feed;
  feed.signature_url = false;
  feed.Serve();
  Checker k;
  Updater u = k.For(feed);
  Result<api::Release> rel = [&]() -> Result<api::Release> {
    auto r = api::LatestRelease(Background(), u.Client, "windows", "amd64");
    if (!r) return Fail(r.error());
    return **r;
  }();
  ASSERT_TRUE(rel);
  // Called directly because Check keeps the error's text alone, and the sentinel has to be found
  // in the Error itself.
  Result<fs::path> got = u.download(Background(), *rel);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), release::ErrNotSigned));
}

TEST(UpdaterCheck, TheSizeLimitIsTheManifestsSizePlusOneMebibyte) {
  Feed feed;
  // 1048676 bytes, one fewer than the size refused above.
  feed.installer = std::string((1 << 20) + 100, 'z');
  feed.manifest_bytes = 100;  // exactly at the limit: goes on to the hash check, which passes
  feed.Serve();
  Checker k;
  Updater u = k.For(feed);
  Check c = u.check(Background());
  EXPECT_EQ(c.Error, "");
  EXPECT_EQ(fs::file_size(k.Installer()), feed.installer.size());
}

TEST(UpdaterCheck, AReleaseDoesNotGoBackwards) {
  Checker k;
  ASSERT_FALSE(fsutil::MkdirAll(k.Updates(), 0700));
  // The spaces and the newline have to be trimmed before the versions are compared.
  ASSERT_FALSE(fsutil::WriteFileAtomic(k.Updates() / "highest", " 1.6.0 \n"));
  {
    Feed feed;
    feed.version = feed.manifest_version = "1.5.9";
    feed.Serve();
    Updater u = k.For(feed);
    Check c = u.check(Background());
    EXPECT_EQ(c.Error,
              "the manifest is for 1.5.9 and this computer already verified 1.6.0: a release does not go "
              "backwards");
    EXPECT_EQ(feed.Downloads(), 0u);
  }
  {
    Feed feed;  // the same version as the one recorded passes
    // The small v does not count as a difference from the manifest's 1.6.0, and an equal version
    // is not a step back.
    feed.version = "v1.6.0";
    feed.Serve();
    Updater u = k.For(feed);
    Check c = u.check(Background());
    EXPECT_EQ(c.Error, "");
    EXPECT_EQ(c.Version, "v1.6.0");
  }
  {
    Feed feed;  // a newer one is recorded
    // Both fields move together; the file name still says 1.6.0, which shows that the name has no
    // part in the version check.
    feed.version = feed.manifest_version = "1.7.0";
    feed.Serve();
    Updater u = k.For(feed);
    EXPECT_EQ(u.check(Background()).Error, "");
    EXPECT_EQ(::tarnel::testing::ReadAll(k.Updates() / "highest"), "1.7.0\n");
  }
}

TEST(UpdaterCheck, ChecksThatDownloadNothing) {
  struct Case {
    std::string name;
    std::string build;
    std::function<void(Feed&, Updater&)> setup;
    Check want;
    size_t latest_asked;
  };
  // A build equal to the offer asks and stops; a development build does not even ask. A 404 means
  // that nothing is published and gives no error, while a 422 is reported.
  std::vector<Case> cases = {
      {"development build", "0.0.0-dev", nullptr, {}, 0},
      {"not newer", "1.6.0", nullptr, {}, 1},
      {"no release",
       "1.5.0",
       [](Feed& f, Updater&) {
         f.server.Handle("GET", "releases/latest",
                         [](const stub::Request&) { return Response::Json(404, {}); });
       },
       {},
       1},
      {"query failed",
       "1.5.0",
       [](Feed& f, Updater&) {
         f.server.Handle("GET", "releases/latest", [](const stub::Request&) {
           return Response::Json(422, {{"message", "no"}});
         });
       },
       {.Error = "tarnel: 422 no"},
       1},
      {"deferred to the service",
       "1.5.0",
       [](Feed&, Updater& u) { u.Defer = [] { return true; }; },
       {.Available = true, .Version = "1.6.0", .Notes = "Mejoras", .ByService = true},
       1},
  };
  for (const Case& c : cases) {
    Feed feed;
    feed.Serve();
    Checker k;
    Updater u = k.For(feed);
    u.BuildVersion = c.build;
    // After Serve, unlike in RefusedReleasesLeaveNoInstaller: a handler set here replaces the one
    // Serve installed.
    if (c.setup) c.setup(feed, u);
    Check want = c.want;
    if (want.Available) want.URL = feed.server.URL() + "/files/installer.msi";
    Check got = u.check(Background());
    EXPECT_EQ(got.ToJson().dump(), want.ToJson().dump()) << c.name;
    EXPECT_EQ(feed.server.Count("GET", "releases/latest"), c.latest_asked) << c.name;
    EXPECT_EQ(feed.ManifestFetches(), 0u) << c.name;
    // OnCheck hears of the checks that found nothing too, the development build's included.
    EXPECT_EQ(k.reported.size(), 1u) << c.name;
  }
}

TEST(UpdaterCheck, TransferFailures) {
  struct Case {
    std::string name;
    std::string route;
    Response reply;
    std::string want;
  };
  // The three transfers fail at different stages, and the error's opening words name the stage.
  // After the 404 on the installer, which is fetched last, the .part file has to be gone as well.
  std::vector<Case> cases = {
      {"installer missing", "/files/installer.msi", Response::Text(404, "gone"), "download: HTTP 404"},
      {"manifest missing", "/files/manifest.json", Response::Text(500, "boom"),
       "the release manifest could not be read: HTTP 500"},
      {"signature dropped", "/files/manifest.sig", Response::Dropped(),
       "the manifest signature could not be read: Get "},
  };
  for (const Case& c : cases) {
    Feed feed;
    feed.Serve();
    Response reply = c.reply;
    feed.server.Handle("GET", c.route, [reply](const stub::Request&) { return reply; });
    Checker k;
    Updater u = k.For(feed);
    Check got = u.check(Background());
    EXPECT_TRUE(got.Error.starts_with(c.want)) << c.name << ": " << got.Error;
    EXPECT_FALSE(fs::exists(k.Installer().string() + ".part")) << c.name;
  }
}

TEST(UpdaterCheck, RedirectsToTheFilesAreFollowed) {
  Feed feed;
  feed.Serve();
  std::string real = feed.server.URL() + "/files/installer.msi";
  // Counted under its own route, so the download count below proves that the redirect reached the
  // real file.
  feed.server.Handle("GET", "/cdn/installer.msi",
                     [real](const stub::Request&) { return Response::Text(302, "").With("Location", real); });
  nlohmann::json rel = {{"version", "1.6.0"},
                        {"file", feed.file},
                        {"url", feed.server.URL() + "/cdn/installer.msi"},
                        {"sha256", crypto::Sha256Hex(feed.installer)},
                        {"manifest_url", feed.server.URL() + "/files/manifest.json"},
                        {"manifest_signature_url", feed.server.URL() + "/files/manifest.sig"}};
  feed.server.Handle("GET", "releases/latest",
                     [rel](const stub::Request&) { return Response::Json(200, rel); });
  Checker k;
  Updater u = k.For(feed);
  EXPECT_EQ(u.check(Background()).Error, "");
  EXPECT_EQ(feed.Downloads(), 1u);
}

TEST(UpdaterCheck, TheContextEndsADownload) {
  Feed feed;
  feed.Serve();
  feed.server.Handle("GET", "/files/installer.msi", [](const stub::Request&) {
    return Response::Text(200, "late").After(std::chrono::seconds(5));
  });
  Checker k;
  Updater u = k.For(feed);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  Check c = u.check(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(4));  // not the 5 s the server takes
  // The context's own error comes back bare, without the "download: " in front that an HTTP
  // failure gets.
  EXPECT_EQ(c.Error, ErrDeadlineExceeded.Text());
  EXPECT_FALSE(fs::exists(k.Installer().string() + ".part"));
}

// The updaters share a folder but no lock of their own, so turn-taking has to work between
// separate Updater objects.
TEST(UpdaterCheck, TwoChecksAtOnceOnOneFolder) {
  Feed feed;
  feed.installer = std::string(3 << 20, 'q');
  feed.Serve();
  Checker k;
  Updater a = k.For(feed), b = k.For(feed);
  // Both callbacks would append to k.reported from different threads without a lock.
  a.OnCheck = b.OnCheck = nullptr;
  Check ca, cb;
  std::thread ta([&] { ca = a.check(Background()); });
  std::thread tb([&] { cb = b.check(Background()); });
  ta.join();
  tb.join();
  EXPECT_EQ(ca.Error, "");
  EXPECT_EQ(cb.Error, "");
  EXPECT_EQ(::tarnel::testing::ReadAll(k.Installer()), feed.installer);
  // The second to come finds the first one's verified file.
  EXPECT_EQ(feed.Downloads(), 1u);
}

TEST(UpdaterCheck, TheCheckAsJSON) {
  Check c{.Available = true, .Version = "1.6.0", .URL = "u", .Path = "p", .ByService = false};
  EXPECT_EQ(
      c.ToJson().dump(),
      R"({"available":true,"version":"1.6.0","url":"u","notes":"","path":"p","error":"","by_service":false})");
}

TEST(UpdaterRun, ChecksAtOnceThenEveryPeriod) {
  Feed feed;
  feed.Serve();
  Checker k;
  Updater u = k.For(feed);
  u.Every = std::chrono::milliseconds(100);
  std::atomic<int> checks{0};
  // Ended by the second check, not by a time a slow build could miss; the
  // limit only keeps a broken loop from hanging the run.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(120));
  // Runs inside Run, so cancelling here ends the wait that would follow the second check.
  u.OnCheck = [&, cancel = cancel](const Check&) {
    if (++checks >= 2) cancel();
  };
  auto start = std::chrono::steady_clock::now();
  u.Run(ctx);
  // Integer division counts whole periods: 250 ms at 100 ms gives 2, which allows at most 3
  // checks.
  auto periods = (std::chrono::steady_clock::now() - start) / u.Every;
  // One at once and one more after a period; never more than the periods allow.
  EXPECT_GE(checks.load(), 2);
  EXPECT_LE(checks.load(), 1 + periods);
  EXPECT_EQ(feed.Downloads(), 1u);
}

TEST(UpdateInstall, OnlyAVerifiedUnchangedInstaller) {
  Feed feed;
  feed.Serve();
  Checker k;
  Updater u = k.For(feed);
  Check c = u.check(Background());
  ASSERT_EQ(c.Error, "");

  // A verified installer reaches the platform's installer, which here runs nothing.
  Error e = Install(c.Path);
  // Getting this error means that both checks passed: the path was verified in this process and
  // its content still matches.
  EXPECT_TRUE(Is(e, ErrInstallUnsupported)) << e.Text();

  fs::path stray = k.Updates() / "stray.msi";
  { std::ofstream(stray) << "x"; }
  // Lying in the updates folder is not enough; the path itself has to have been verified by a
  // check.
  EXPECT_EQ(Install(stray).Text(),
            stray.string() + " was not verified against a signed release manifest: refusing to install it");

  { std::ofstream(c.Path, std::ios::app) << "appended"; }
  EXPECT_EQ(Install(c.Path).Text(), c.Path + " changed after it was verified: refusing to install it");
}

TEST(UpdateVersion, Newer) {
  struct Case {
    std::string a, b;
    bool want;
  };
  std::vector<Case> cases = {
      {"1.5.1", "v1.5.0", true},
      {"1.5.0", "1.5.0-rc1", true},
      {"1.5.0+build7", "1.5.0", false},
      {"1.10.0", "1.9.9", true},
      {"2", "1.9", true},
      {"1.5.0", "1.5.0", false},
      {"1.9.9", "1.10.0", false},
      {"V2.0.0", "1.99.99", true},
      {"1.5.0-rc1", "1.5.0-rc2", false},
      {"1.5.0.9", "1.5.0", false},
      {"1.5x.2", "1.5.0", false},
      {"", "0.0.0", false},
      {"99999999999999999999999", "1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
  // The suffix is cut off before the dots are split, so beta.1 stays whole.
  EXPECT_EQ(parse("v1.2.3-beta.1"), (Version{1, 2, 3, "beta.1"}));
  EXPECT_EQ(parse("1.2"), (Version{1, 2, 0, ""}));
}

TEST(UpdateLaunchTarget, TheNearestAppFolderOrThePathItself) {
  struct Case {
    std::string path, want;
  };
  // A path without an .app folder comes back unchanged, backslashes included, and the walk up
  // through the parents has to end at the root and on an empty path.
  std::vector<Case> cases = {
      {"/Applications/Tarnel Local.app/Contents/MacOS/tarnel-local", "/Applications/Tarnel Local.app"},
      {"/opt/tarnel/tarnel-local", "/opt/tarnel/tarnel-local"},
      {"C:\\Program Files\\MORVIK Tarnel Local\\tarnel-local.exe",
       "C:\\Program Files\\MORVIK Tarnel Local\\tarnel-local.exe"},
      {"\\\\server\\share\\tarnel-local.exe", "\\\\server\\share\\tarnel-local.exe"},
      {"tarnel-local", "tarnel-local"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(launchTarget(c.path), c.want) << c.path;
}

TEST(UpdateInstallerScripts, QuotingAndTheCommandLines) {
  // Inside single quotes PowerShell reads two quotes as one, so doubling keeps O'Brien in a single
  // string.
  EXPECT_EQ(psQuote("C:\\O'Brien\\a.exe"), "'C:\\O''Brien\\a.exe'");
  // PowerShell also accepts U+2019 as a single quote, so it is doubled too. The literal is split
  // because \x99b would be read as one hex escape.
  EXPECT_EQ(psQuote("a\xE2\x80\x99"
                    "b"),
            "'a\xE2\x80\x99\xE2\x80\x99"
            "b'");
  EXPECT_EQ(psQuote("$(calc)"), "'$(calc)'");

  // /passive shows progress without questions, /norestart holds back a reboot and /l*v writes a
  // full log beside the installer.
  EXPECT_EQ(
      msiexecArgs("C:\\u\\a.msi"),
      (std::vector<std::string>{"/i", "C:\\u\\a.msi", "/passive", "/norestart", "/l*v", "C:\\u\\a.msi.log"}));
  EXPECT_EQ(windowsCommandLine(
                {"C:\\Windows\\msiexec.exe", "/i", "C:\\My Files\\a.msi", "", "say \"hi\"", "end\\"}),
            "C:\\Windows\\msiexec.exe /i \"C:\\My Files\\a.msi\" \"\" \"say \\\"hi\\\"\" end\\");
  // Here a quote does follow the last backslash. Undoubled, it would escape that quote and the
  // argument would not end.
  EXPECT_EQ(windowsCommandLine({"a b\\"}), "\"a b\\\\\"");
}

}  // namespace
}  // namespace tarnel::update
