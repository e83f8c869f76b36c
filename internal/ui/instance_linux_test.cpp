/*
 * Checks the single-instance hand-over on Linux between real processes: a test holds the first
 * instance, runs this binary again as the second launch, and judges by the child's exit status and
 * by the argument lists the callback recorded. Those lists are shared under a mutex, and a
 * condition variable tells the waiting test of a new one. Other cases speak the socket's wire by
 * hand, where the nonce must be read before a frame can be built from it, or fork to act as
 * another user. Both sides find the socket through environment variables, so the fixtures set
 * these before anything is acquired.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/crypto/crypto.hpp"
#include "internal/ui/instance.hpp"
#include "internal/ui/instance_wire.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::ui {
namespace {

// The second launch, run as a process of its own: this binary again, with
// what to do in its environment.
TEST(InstanceChild, HandOver) {
  const char* id = std::getenv("INSTANCE_CHILD_ID");
  // In an ordinary run of the whole binary the variable is not set, and this test has nothing to
  // do.
  if (!id) GTEST_SKIP() << "run by the other tests";
  std::vector<std::string> args = {"/usr/bin/tarnel-local", "run", "morviktarnel://connect?code=ABC",
                                   "/tmp/a b.pdf"};
  auto got = Instance::Acquire(id, std::getenv("INSTANCE_CHILD_KEY"), args, [](const auto&) {});
  // The exit status is the whole report to runChild: 3 for an error, 0 for a hand-over, 4 when
  // this process became the first instance instead. _Exit leaves at once, so gtest adds no verdict
  // of its own.
  if (!got) std::_Exit(3);
  std::_Exit(got->HandedOver ? 0 : 4);
}

// The variables are set after the fork, so the test's own environment stays as it was. Returns the
// child's exit status, 127 when exec failed, or -1 when a signal ended the child; it waits without
// a time limit.
int runChild(const std::string& id, const std::string& key) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("INSTANCE_CHILD_ID", id.c_str(), 1);
    setenv("INSTANCE_CHILD_KEY", key.c_str(), 1);
    // /proc/self/exe is this binary whatever the working folder. The filter keeps the child from
    // running the other tests, which would start children of their own.
    execl("/proc/self/exe", "instance-child", "--gtest_filter=InstanceChild.HandOver", nullptr);
    std::_Exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The id carries the process number, so two runs at once do not meet at one socket; a child is
// told the id and does not work it out from its own number. Members are built in the order they
// are declared, and dir needs tmp_ before it.
struct InstanceTest : ::testing::Test {
  const ::tarnel::testing::TempDir tmp_{"tarnel-instance"};
  const std::filesystem::path dir = tmp_.path;
  std::string id = "tarnel-test." + std::to_string(getpid());
  // The key reaches the child as an environment string, so it must not contain a zero byte.
  std::string key = std::string(32, 'k');
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> calls;

  void SetUp() override { setenv("XDG_RUNTIME_DIR", dir.c_str(), 1); }
  void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }
  // Waits up to 30 seconds for at least n calls. The predicate looks at the list itself, so a call
  // made before the wait began is not missed. The lock is gone on return: take mu again before
  // reading calls.
  bool waitCalls(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= n; });
  }
  // The callback keeps a pointer to the fixture, so the Instance that holds it must end first; the
  // tests keep it in a local for that reason.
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
  // The mask leaves only the read, write and execute bits of others, and none of them may be set.
  EXPECT_EQ(std::filesystem::status(dir / (id + ".sock")).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  EXPECT_EQ(runChild(id, key), 0);
  ASSERT_TRUE(waitCalls(1));
  std::lock_guard lock(mu);
  // waitCalls is content with more than n, so the exact count is checked apart, to catch a list
  // delivered twice.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/bin/tarnel-local", "run",
                                                "morviktarnel://connect?code=ABC", "/tmp/a b.pdf"}));
}

TEST_F(InstanceTest, AWrongKeyIsTurnedAway) {
  auto first = Instance::Acquire(id, key, {"self"}, recorder());
  ASSERT_TRUE(first && first->First);
  EXPECT_EQ(runChild(id, std::string(32, 'x')), 3);  // the hand-over is refused, not taken as a first start
  // Nothing signals that a call did not happen, so a mistaken one gets 100 ms to appear before the
  // list is read.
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
  // bind fails when the path already exists, so this also shows that the first instance took its
  // socket file away when it ended.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Closing a bound Unix socket does not remove its file. A connect to what is left is refused,
  // since nobody listens behind it.
  close(fd);
  ASSERT_TRUE(std::filesystem::exists(sock));

  auto again = Instance::Acquire(id, key, {"self"}, recorder());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->First);
  EXPECT_EQ(runChild(id, key), 0);
}

// Returns a connected descriptor, which the caller must close, or -1 when the connection is not
// made.
int connectTo(const std::filesystem::path& sock) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock.c_str(), sizeof(sa.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly n bytes, in a loop because a stream may deliver them in pieces. False when the
// peer hangs up (recv gives 0), on an error, or after 30 seconds without data; that limit starts
// anew with each piece. out has size n even after a failure, so its size does not tell how much
// came.
bool readN(int fd, std::string& out, size_t n) {
  out.assign(n, '\0');
  size_t at = 0;
  while (at < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;
    ssize_t r = recv(fd, out.data() + at, n - at, 0);
    if (r <= 0) return false;
    at += static_cast<size_t>(r);
  }
  return true;
}

// Used as both the user id and the group id of the other user. Taking it on, or giving a folder to
// it, needs root.
constexpr uid_t kNobody = 65534;

// Without a runtime folder the socket goes to the shared temporary folder,
// where another user may have taken the name first.
struct InstanceWithoutRuntimeFolder : InstanceTest {
  std::filesystem::path tmp, home;
  void SetUp() override {
    InstanceTest::SetUp();
    // The base fixture has just set this variable; with it gone, the socket's place has to come
    // from TMPDIR or HOME.
    unsetenv("XDG_RUNTIME_DIR");
    tmp = dir / "tmp";
    home = dir / "home";
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(home);
    // Set with chmod because the umask does not touch it. As in /tmp, anyone may make a name here,
    // while the sticky bit keeps users from removing each other's.
    chmod(tmp.c_str(), 01777);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    InstanceTest::TearDown();
  }
};

TEST_F(InstanceWithoutRuntimeFolder, TheSharedTemporaryFolderIsUsedWhenItIsThisUsers) {
  auto first = Instance::Acquire(id, key, {"self"}, recorder());
  ASSERT_TRUE(first && first->First);
  // The folder's name ends in the user id: for user 1000 it is tarnel-local-1000. Its parent is
  // open to all, so the folder itself must be open to its owner alone.
  std::filesystem::path own = tmp / ("tarnel-local-" + std::to_string(getuid()));
  EXPECT_TRUE(std::filesystem::exists(own / (id + ".sock")));
  EXPECT_EQ(std::filesystem::status(own).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(runChild(id, key), 0);
}

TEST_F(InstanceWithoutRuntimeFolder, ANameTakenByAnotherUserOrALinkDoesNotStopTheWindow) {
  std::filesystem::path taken = tmp / ("tarnel-local-" + std::to_string(getuid()));
  for (std::string how : {"another user's folder", "a link to a folder"}) {
    SCOPED_TRACE(how);
    // Both rounds use the same names, so what the round before left is cleared first; an old
    // socket under home would otherwise satisfy the check below.
    std::filesystem::remove_all(taken);
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    if (how == "a link to a folder") {
      std::filesystem::create_directories(dir / "elsewhere");
      std::filesystem::create_directory_symlink(dir / "elsewhere", taken);
    } else {
      if (getuid() != 0) GTEST_SKIP() << "needs root to make a folder for another user";
      std::filesystem::create_directories(taken);
      ASSERT_EQ(chown(taken.c_str(), kNobody, kNobody), 0);
    }
    auto first = Instance::Acquire(id, key, {"self"}, recorder());
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_TRUE(first->First);
    EXPECT_TRUE(std::filesystem::exists(home / ".cache" / "tarnel-local" / (id + ".sock")));
    // Had the link been followed, the socket would be here. The folder exists only in the link
    // round, so the check has weight only there.
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / (id + ".sock")));
    EXPECT_EQ(runChild(id, key), 0);  // the second launch finds it there too
  }
}

TEST_F(InstanceTest, OversizedAndDrippedHandOversAreCutOffWhileARealOneIsServed) {
  auto first = Instance::Acquire(id, key, {"self"}, recorder());
  ASSERT_TRUE(first && first->First);
  std::filesystem::path sock = dir / (id + ".sock");

  int big = connectTo(sock);
  ASSERT_GE(big, 0);
  std::string nonce, answer;
  ASSERT_TRUE(readN(big, nonce, wire::kNonce));
  uint32_t n = wire::kMaxArgs + 1;
  // The length goes out with its highest byte first: 258 would be sent as 0, 1, 0 shifted into
  // place, that is 0, 0, 1, 2. One past the limit is the smallest length that must be refused.
  char head[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  ASSERT_EQ(send(big, head, 4, MSG_NOSIGNAL), 4);
  EXPECT_FALSE(readN(big, answer, 1));  // hung up on
  close(big);

  // A right hand-over sent a byte at a time, far slower than the deadline of
  // the whole exchange (each byte well within any per-read limit).
  std::atomic<bool> cut{false}, dripping{false}, done{false};
  // done is set on both ways out of the thread, so the loop that waits for the first byte also
  // ends when the connection fails.
  std::thread dripper([&] {
    int fd = connectTo(sock);
    std::string nonce_d;
    if (fd < 0 || !readN(fd, nonce_d, wire::kNonce)) {
      done = true;
      return;
    }
    // The frame is right for this nonce and key, so only its pace can get it cut off: at 400 ms a
    // byte, ten bytes already take four seconds.
    for (char c : wire::Frame(key, nonce_d, {"drip"})) {
      // Without MSG_NOSIGNAL, a send to a closed peer would raise SIGPIPE and end the whole test
      // process. With it the send fails, and that is how the cut is seen.
      if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
        cut = true;
        break;
      }
      dripping = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    close(fd);
    done = true;
  });
  while (!dripping && !done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runChild(id, key), 0);  // served beside the drip
  // The thread works on this function's locals by reference, so it must end before they do.
  dripper.join();
  EXPECT_TRUE(cut);
  ASSERT_TRUE(waitCalls(1));
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 1u);
  // "run" stands second in the child's list, which marks the one call as the child's and not the
  // drip's.
  EXPECT_EQ(calls[0][1], "run");
}

TEST_F(InstanceTest, ASocketListenedOnByAnotherUserIsNotHandedTheArguments) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  std::filesystem::path sock = dir / (id + ".sock");
  // The folder is open to its owner alone, so the name is bound before the child gives up root.
  // Listening then needs only the inherited descriptor.
  chmod(dir.c_str(), 0700);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // The child changes user before listen(), because on Linux the credentials a connecting process
  // can ask for are those in force at listen(), not at bind().
  pid_t pid = fork();
  if (pid == 0) {
    // Listens as another user, sends a nonce as a first process would, and
    // says how many bytes came back.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0 || ::listen(fd, 4) != 0) std::_Exit(2);
    if (::write(report[1], "L", 1) != 1) std::_Exit(2);
    int c = ::accept(fd, nullptr, nullptr);
    char nonce[wire::kNonce] = {};
    if (send(c, nonce, sizeof nonce, MSG_NOSIGNAL) < 0) {
      // The caller may have gone already.
    }
    char buf[256];
    ssize_t total = 0;
    pollfd p{c, POLLIN, 0};
    // Counts until the caller closes or 3 seconds pass without data. A single byte is enough to
    // make the exit status 1.
    while (poll(&p, 1, 3000) == 1) {
      ssize_t r = recv(c, buf, sizeof buf, 0);
      if (r <= 0) break;
      total += r;
    }
    std::_Exit(total == 0 ? 0 : 1);
  }
  close(fd);
  char ready = 0;
  // Waits for the byte the child writes after listen(). A second launch started sooner would find
  // a socket nobody listens on, which is the dead-process case instead.
  ASSERT_EQ(::read(report[0], &ready, 1), 1);
  EXPECT_EQ(runChild(id, key), 3);  // refused: neither handed over nor a first start
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's socket got the arguments";
  close(report[0]);
  close(report[1]);
}

TEST_F(InstanceTest, AnotherUsersHandOverIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  auto first = Instance::Acquire(id, key, {"self"}, recorder());
  ASSERT_TRUE(first && first->First);
  std::filesystem::path sock = dir / (id + ".sock");
  // Opened up, as a mistaken folder might be: the check of the caller still holds.
  chmod(dir.c_str(), 0755);
  // Connecting to a Unix socket on Linux takes write permission on its file, so this lets the
  // other user in as far as the connection.
  chmod(sock.c_str(), 0777);
  // The exit status tells how far the caller got: 2 when it could not change user, 3 when it could
  // not connect, 1 when it was turned away after connecting, 0 when it got an answer. Only 1
  // passes, so a socket out of reach is not mistaken for a refusal.
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once setuid has given up root, the process may no longer change its
    // group.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) std::_Exit(2);
    int fd = connectTo(sock);
    std::string nonce, ack;
    if (fd < 0) std::_Exit(3);
    if (!readN(fd, nonce, wire::kNonce)) std::_Exit(1);
    // Built with the right key and nonce, so a refusal has to come from who is calling.
    std::string frame = wire::Frame(key, nonce, {"intruder"});
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
      std::_Exit(1);
    std::_Exit(readN(fd, ack, 1) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // reached the socket, and was turned away
  EXPECT_EQ(runChild(id, key), 0);
  ASSERT_TRUE(waitCalls(1));
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][1], "run");
}

// Where both ends run the same code, a hash wrong in the same way on both sides would go
// unnoticed; a fixed answer catches it.
TEST(InstanceHmac, KnownValue) {
  // RFC 4231, test case 2.
  EXPECT_EQ(crypto::HexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace tarnel::ui
