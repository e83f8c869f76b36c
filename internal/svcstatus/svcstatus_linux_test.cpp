// The status file on disk and the writer's 5-minute rule, with a fake clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/svcstatus/svcstatus.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::svcstatus {
namespace {

namespace fs = std::filesystem;
using namespace timeutil;
using namespace fsutil;
using namespace std::chrono_literals;

// Gives each test its own temporary folder. Members are initialised in the order declared, so tmp_
// must come before dir_, and dir_ before folder_.
class StatusFile : public ::testing::Test {
 protected:
  // An unreadable file gives an empty string, so a comparison fails with a plain text difference.
  std::string FileText() {
    auto t = ReadFile(folder_ / kFileName);
    return t ? *t : "";
  }
  const ::tarnel::testing::TempDir tmp_{"tarnel-svcstatus"};
  // Not made yet: the writer makes the folders it needs.
  const fs::path dir_ = tmp_ / "root";
  const fs::path folder_ = dir_ / kFolderName;
};

// PrintersFound is 0 and the update time has half a second, so the round trip shows that zero is
// kept and the fraction survives. NetworkStandby and Paused stay false to show that false is still
// written.
Status sample() {
  Status s;
  s.Paired = true;
  s.Workspace = "Acme";
  s.DeviceName = "front-desk";
  s.Version = "1.4.0";
  s.LastContact = *ParseRFC3339("2026-03-01T10:00:00Z");
  s.WatchesNetwork = true;
  s.PrintersFound = 0;
  s.SelfUpdate = true;
  s.Exe = "C:\\Program Files\\Tarnel Local\\tarnel-local.exe";
  s.Update = svcstatus::Update{"1.5.0", "failed", "signature", *ParseRFC3339("2026-03-01T09:59:00.5Z")};
  s.WrittenAt = *ParseRFC3339("2026-03-01T10:00:01Z");
  return s;
}

TEST_F(StatusFile, WriteReadRemove) {
  ASSERT_FALSE(Write(folder_, sample()));
  // Compares the exact text, which pins the key order, the indent and the final newline as well as
  // the values.
  EXPECT_EQ(FileText(), R"({
  "paired": true,
  "workspace": "Acme",
  "device_name": "front-desk",
  "version": "1.4.0",
  "last_contact": "2026-03-01T10:00:00Z",
  "watches_network": true,
  "network_standby": false,
  "printers_found": 0,
  "paused": false,
  "self_update": true,
  "exe": "C:\\Program Files\\Tarnel Local\\tarnel-local.exe",
  "update": {
    "version": "1.5.0",
    "state": "failed",
    "error": "signature",
    "at": "2026-03-01T09:59:00.5Z"
  },
  "written_at": "2026-03-01T10:00:01Z"
}
)");
  // The mask keeps the nine permission bits and drops the rest of the mode.
  EXPECT_EQ(*Mode(folder_) & 0777, 0755u) << "every user may read the folder";
  EXPECT_EQ(*Mode(folder_ / kFileName) & 0777, 0644u);
  for (const auto& e : fs::directory_iterator(folder_))
    EXPECT_EQ(e.path().filename(), kFileName) << "no temporary left";
  auto [back, ok] = Read(folder_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(back, sample());

  // Written over the full sample, so keys left from the earlier file would show up here.
  Status bare;
  bare.Version = "0.0.0-dev";
  ASSERT_FALSE(Write(folder_, bare));
  EXPECT_EQ(FileText().find("printers_found"), std::string::npos) << "absent before any sweep";
  EXPECT_EQ(FileText().find("self_update"), std::string::npos);
  EXPECT_EQ(FileText().find("last_contact"), std::string::npos);

  EXPECT_FALSE(Remove(folder_));
  EXPECT_FALSE(Read(folder_).second);
  EXPECT_FALSE(Remove(folder_)) << "a missing file is no error";
}

TEST_F(StatusFile, ReadRefusesWhatIsNoStatus) {
  ASSERT_FALSE(Write(folder_, sample()));
  // Writes straight into the file, bypassing Write, to plant text that Write would not produce.
  auto put = [&](const std::string& text) { std::ofstream(folder_ / kFileName, std::ios::trunc) << text; };
  put("{\"paired\": tru");
  EXPECT_FALSE(Read(folder_).second);
  put("{\"paired\": \"yes\"}");
  EXPECT_FALSE(Read(folder_).second) << "a wrong type";
  // The padding alone is 71680 characters, past the cap of 65536, so the cut falls inside the
  // string and its closing quote is never read.
  put("{\"paired\": true, \"pad\": \"" + std::string(70 * 1024, 'x') + "\"}");
  EXPECT_FALSE(Read(folder_).second) << "does not end within 64 KiB";
  // Keys match whatever their case, unknown ones are skipped, and the fields left out keep their
  // defaults.
  put("{\"PAIRED\": true, \"unknown\": 1}");
  auto [s, ok] = Read(folder_);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(s.Paired);
}

TEST(SvcStatus, SameTable) {
  Status a = sample();
  // Each change is applied to a fresh copy of a, so the cases do not build on one another.
  auto differs = [&](auto change) {
    Status b = a;
    change(b);
    return !Same(a, b);
  };
  // The next three move a time that both sides have, which does not count as news.
  EXPECT_FALSE(differs([](Status& b) { b.WrittenAt += 1h; }));
  EXPECT_FALSE(differs([](Status& b) { *b.LastContact += 1h; }));
  EXPECT_FALSE(differs([](Status& b) { b.Update->At += 1h; }));
  // Here the contact goes from present to absent, and that does count.
  EXPECT_TRUE(differs([](Status& b) { b.LastContact.reset(); }));
  EXPECT_TRUE(differs([](Status& b) { b.PrintersFound = 3; }));
  // The sample holds 0, so this checks that none and 0 are told apart.
  EXPECT_TRUE(differs([](Status& b) { b.PrintersFound.reset(); }));
  EXPECT_TRUE(differs([](Status& b) { b.Paused = true; }));
  EXPECT_TRUE(differs([](Status& b) { b.WatchesNetwork = false; }));
  EXPECT_TRUE(differs([](Status& b) { b.Update->State = "installing"; }));
  EXPECT_TRUE(differs([](Status& b) { b.Update.reset(); }));
  EXPECT_TRUE(differs([](Status& b) { b.Exe = ""; }));
}

TEST_F(StatusFile, WriterFollowsTheFiveMinuteRule) {
  // Starts at a fraction of a second so that the rounding down to 10:00:00 can be seen below.
  FakeClock clock(*ParseRFC3339("2026-03-01T10:00:00.700Z"));
  auto sink = std::make_shared<MemorySink>();
  Writer w({.Folder = folder_, .Log = Logger({sink}, Level::Info), .Time = &clock});
  Status s;
  s.Version = "1.4.0";
  s.Paired = true;
  EXPECT_TRUE(w.Publish(s)) << "the first status is written";
  EXPECT_EQ(FileText().find("last_contact"), std::string::npos) << "before the first contact";
  EXPECT_EQ(w.Last()->WrittenAt, *ParseRFC3339("2026-03-01T10:00:00Z")) << "whole seconds";

  // Heartbeats every minute: the new contact time alone is written every 5 minutes.
  int writes = 0;
  // Minute 1 writes because a contact now exists. Minutes 2 to 5 are 1 to 4 minutes after that
  // write and are held back; minute 6 is 5 minutes after and writes; minutes 7 to 10 are again 1
  // to 4 minutes on.
  for (int minute = 1; minute <= 10; ++minute) {
    clock.Advance(1min);
    w.Contact();
    if (w.Publish(s)) ++writes;
  }
  EXPECT_EQ(writes, 2) << "at minute 1 (the contact appeared) and at minute 6, five minutes later";
  auto [on_disk, ok] = Read(folder_);
  ASSERT_TRUE(ok);
  // The contacts of minutes 7 to 10 are only in memory, so the file still shows the one from
  // minute 6.
  EXPECT_EQ(on_disk.LastContact, *ParseRFC3339("2026-03-01T10:06:00Z"));

  // Any other change goes at once.
  clock.Advance(10s);
  // Going from no count to a count of 0 is a change, so the age of the last write does not matter.
  s.PrintersFound = 0;
  EXPECT_TRUE(w.Publish(s));
  clock.Advance(10s);
  // Nothing changed and the last write is 10 seconds old, so the rule holds it back.
  EXPECT_FALSE(w.Publish(s));
  s.Paused = true;
  EXPECT_TRUE(w.Publish(s));
}

TEST_F(StatusFile, AFailedWriteIsLoggedOncePerRun) {
  // The parent must exist, or the plain file that blocks the folder could not be created.
  fs::create_directories(dir_);
  std::ofstream(folder_) << "a file where the folder should be";
  auto sink = std::make_shared<MemorySink>();
  Writer w({.Folder = folder_, .Log = Logger({sink}, Level::Info), .Time = nullptr});
  Status s;
  s.Version = "1";
  // Nothing has been written yet, so the rule has no last status to compare with and both calls
  // reach the disk and fail.
  EXPECT_FALSE(w.Publish(s));
  s.Paused = true;
  EXPECT_FALSE(w.Publish(s));
  EXPECT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Text().find("service: the status for the window could not be written"), std::string::npos);
  fs::remove(folder_);
  // A success clears the failure flag, which the second half of the test depends on.
  EXPECT_TRUE(w.Publish(s));
  fs::remove_all(folder_);
  std::ofstream(folder_) << "again";
  // The change is needed: the status just written is seconds old, and an equal one would be held
  // back before any write was tried, so no failure would be logged.
  s.Paused = false;
  EXPECT_FALSE(w.Publish(s));
  EXPECT_EQ(sink->Lines().size(), 2u) << "a new run of failures is logged again";
}

}  // namespace
}  // namespace tarnel::svcstatus
