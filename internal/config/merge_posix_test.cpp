#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/config/config.hpp"
#include "internal/config/save_lock.hpp"
#include "internal/config/testutil_test.hpp"

namespace tarnel::config {
namespace {

using testing::TempDir;

// Runs fn in a child process, as another tarnel-local process would, and
// waits for it. The child's status is 0 when fn returned true.
void inOtherProcess(const std::function<bool()>& fn) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

bool pairInOtherProcess(const std::filesystem::path& dir, const std::string& tenant) {
  auto f = Load(dir);
  if (!f) return false;
  (*f)->Upsert({.Tarnel = "https://t.example", .Tenant = tenant});
  return !(*f)->Save();
}

std::vector<std::string> ids(const File& f) {
  std::vector<std::string> out;
  for (const Account& a : f.Accounts()) out.push_back(a.ID);
  return out;
}

TEST(SaveMerge, AccountPairedByAnotherProcessSurvivesThisSave) {
  TempDir tmp;
  auto mine = Load(tmp.path).value();  // no file yet
  mine->Upsert({.Tarnel = "https://t.example", .Tenant = "window"});

  inOtherProcess([&] { return pairInOtherProcess(tmp.path, "cli"); });
  std::string their_uuid = Load(tmp.path).value()->DeviceUUID();

  ASSERT_FALSE(mine->Save());
  auto back = Load(tmp.path).value();
  EXPECT_EQ(ids(*back), (std::vector<std::string>{"t.example|window", "t.example|cli"}));
  // This process's account stays the only active one.
  EXPECT_EQ(back->Active()->ID, "t.example|window");
  EXPECT_FALSE(back->Accounts()[1].Active);
  // The device uuid already sent to the Tarnel by the other process is kept.
  EXPECT_EQ(back->DeviceUUID(), their_uuid);
  EXPECT_EQ(mine->DeviceUUID(), their_uuid);
}

TEST(SaveMerge, RemovalsHereStayRemovedAndAdditionsThereArrive) {
  TempDir tmp;
  {
    auto f = Load(tmp.path).value();
    f->Upsert({.Tarnel = "https://t.example", .Tenant = "old"});
    f->Upsert({.Tarnel = "https://t.example", .Tenant = "kept"});
    ASSERT_FALSE(f->Save());
  }
  auto mine = Load(tmp.path).value();
  std::string uuid = mine->DeviceUUID();
  mine->Remove("t.example|old");

  inOtherProcess([&] {
    auto f = Load(tmp.path);
    if (!f) return false;
    (*f)->Upsert({.Tarnel = "https://t.example", .Tenant = "new"});
    // The folders command adds registry entries the same way.
    FileData d = (*f)->Data();
    d.Folders.push_back({.Kind = "watch", .UUID = "u1", .Path = "/srv/in"});
    testing::WriteAll((*f)->Path(), EncodeFile(d));
    return true;
  });

  ASSERT_FALSE(mine->Save());
  auto back = Load(tmp.path).value();
  EXPECT_EQ(ids(*back), (std::vector<std::string>{"t.example|kept", "t.example|new"}));
  ASSERT_EQ(back->FolderList().size(), 1u);
  EXPECT_EQ(back->FolderList()[0].UUID, "u1");
  EXPECT_EQ(back->DeviceUUID(), uuid);  // a saved uuid is never replaced
  EXPECT_EQ(mine->FolderList().size(), 1u);

  // Once taken in, an entry this process drops stays dropped on the next save.
  auto again = Load(tmp.path).value();
  ASSERT_FALSE(again->Save());
  EXPECT_EQ(Load(tmp.path).value()->FolderList().size(), 1u);
}

TEST(SaveMerge, SaveWaitsForAnotherProcessesSave) {
  TempDir tmp;
  auto f = Load(tmp.path).value();
  auto held = SaveLock::Take(tmp.path / "config.json.lock");
  ASSERT_TRUE(held.has_value());

  std::atomic<bool> done{false};
  std::thread saver([&] {
    EXPECT_FALSE(f->Save());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "config.json"));
  { auto release = std::move(*held); }
  saver.join();
  EXPECT_TRUE(std::filesystem::exists(tmp.path / "config.json"));
}

}  // namespace
}  // namespace tarnel::config
