#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/crypto/crypto.hpp"
#include "internal/ui/instance.hpp"

namespace tarnel::ui {
namespace {

// The second launch, run as a process of its own: this binary again, with
// what to do in its environment.
TEST(InstanceChild, HandOver) {
  const char* id = std::getenv("INSTANCE_CHILD_ID");
  if (!id) GTEST_SKIP() << "run by the other tests";
  std::vector<std::string> args = {"/usr/bin/tarnel-local", "run", "morviktarnel://connect?code=ABC",
                                   "/tmp/a b.pdf"};
  auto got = Instance::Acquire(id, std::getenv("INSTANCE_CHILD_KEY"), args, [](const auto&) {});
  if (!got) std::_Exit(3);
  std::_Exit(got->HandedOver ? 0 : 4);
}

int runChild(const std::string& id, const std::string& key) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("INSTANCE_CHILD_ID", id.c_str(), 1);
    setenv("INSTANCE_CHILD_KEY", key.c_str(), 1);
    execl("/proc/self/exe", "instance-child", "--gtest_filter=InstanceChild.HandOver", nullptr);
    std::_Exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct InstanceTest : ::testing::Test {
  std::filesystem::path dir;
  std::string id = "tarnel-test." + std::to_string(getpid());
  std::string key = std::string(32, 'k');
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> calls;

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("instance-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  Instance::OnSecond recorder() {
    return [this](const std::vector<std::string>& args) {
      std::lock_guard lock(mu);
      calls.push_back(args);
      cv.notify_all();
    };
  }
};

TEST_F(InstanceTest, SecondProcessHandsOverItsArgumentsOnceAndEnds) {
  auto first = Instance::Acquire(id, key, {"self"}, recorder());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->First);
  EXPECT_EQ(std::filesystem::status(dir / (id + ".sock")).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  EXPECT_EQ(runChild(id, key), 0);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !calls.empty(); }));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/bin/tarnel-local", "run",
                                                "morviktarnel://connect?code=ABC", "/tmp/a b.pdf"}));
}

TEST_F(InstanceTest, AWrongKeyIsTurnedAway) {
  auto first = Instance::Acquire(id, key, {"self"}, recorder());
  ASSERT_TRUE(first && first->First);
  EXPECT_EQ(runChild(id, std::string(32, 'x')), 3);  // the hand-over is refused, not taken as a first start
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(mu);
  EXPECT_TRUE(calls.empty());
}

TEST_F(InstanceTest, ASocketLeftByADeadProcessIsTakenOver) {
  {
    auto first = Instance::Acquire(id, key, {"self"}, recorder());
    ASSERT_TRUE(first && first->First);
  }
  // A process that died leaves its socket file behind.
  std::filesystem::path sock = dir / (id + ".sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(fd);
  ASSERT_TRUE(std::filesystem::exists(sock));

  auto again = Instance::Acquire(id, key, {"self"}, recorder());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->First);
  EXPECT_EQ(runChild(id, key), 0);
}

TEST(InstanceHmac, KnownValue) {
  // RFC 4231, test case 2.
  EXPECT_EQ(crypto::HexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace tarnel::ui
