/*
 * Checks the named-pipe hand-over on Windows from three sides: this binary run again as the second
 * launch, a client in the test that speaks the wire by hand, and a pipe made beforehand under the
 * same name for another owner. Results are read from the child's exit code and from the argument
 * lists the callback records on the instance's serving threads, which is why the list is shared
 * under a mutex and waited for. The child gets its id and key through the environment, and the id
 * keeps one test's pipe apart from another's.
 */
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/win32_windows.hpp"
#include "internal/ui/instance.hpp"
#include "internal/ui/instance_wire.hpp"

namespace tarnel::ui {

// Defined in the implementation file outside its unnamed namespace, so the declaration must stand
// outside this one too, or it would name a different function. n = 0 gives the plain name, n = 1
// adds ".2" and n = 2 adds ".3".
std::wstring instancePipeName(const std::wstring& sid, const std::string& id, int n);

namespace {

// A space, a URL and letters beyond ASCII have to come through unchanged. Parent and child are the
// same binary and share this constant, so the list never passes through a command line.
const std::vector<std::string> kChildArgs = {"C:\\Program Files\\tarnel-local.exe", "run",
                                             "morviktarnel://connect?code=ABC",
                                             "C:\\Users\\José\\carta ñ.pdf"};

// Empty when the variable is not set and also when it does not fit: for a short buffer the call
// returns the size it needs, not a length.
std::string envOf(const wchar_t* name) {
  wchar_t buf[512];
  DWORD n = GetEnvironmentVariableW(name, buf, 512);
  return n == 0 || n >= 512 ? std::string() : win32::Narrow(std::wstring_view(buf, n));
}

// The second launch, run as a process of its own: this binary again, with
// what to do in its environment.
TEST(InstanceChild, HandOver) {
  std::string id = envOf(L"INSTANCE_CHILD_ID");
  if (id.empty()) GTEST_SKIP() << "run by the other tests";
  auto got = Instance::Acquire(id, envOf(L"INSTANCE_CHILD_KEY"), kChildArgs, [](const auto&) {});
  // The codes are 3 for an error, 0 for a hand-over and 4 for having become the first instance.
  // The error is tested first, since got holds no value then.
  ExitProcess(!got ? 3 : got->HandedOver ? 0 : 4);
}

// The child copies this process's environment, so the variables are set here and removed as soon
// as it has started. Returns its exit code, or 1000 when it could not be started, which is none of
// the child's own codes.
DWORD runChild(const std::string& id, const std::string& key) {
  wchar_t self[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=InstanceChild.HandOver";
  SetEnvironmentVariableW(L"INSTANCE_CHILD_ID", win32::Widen(id).c_str());
  SetEnvironmentVariableW(L"INSTANCE_CHILD_KEY", win32::Widen(key).c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant.
  BOOL ok = CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"INSTANCE_CHILD_ID", nullptr);
  SetEnvironmentVariableW(L"INSTANCE_CHILD_KEY", nullptr);
  if (!ok) return 1000;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD rc = 0;
  GetExitCodeProcess(pi.hProcess, &rc);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return rc;
}

// Gives the SID as text, the form the pipe's name uses. User.Sid points into buf, so the
// conversion has to happen while buf is alive.
std::wstring mySid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  char buf[256];
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, buf, sizeof buf, &n);
  CloseHandle(token);
  LPWSTR text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text);
  std::wstring out = text;
  LocalFree(text);
  return out;
}

// The test's name is part of the id because tests run in one process share its number.
struct InstanceTest : ::testing::Test {
  std::string id = "tarnel-test." + std::to_string(GetCurrentProcessId()) + "." +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string key = std::string(32, 'k');
  std::wstring sid = mySid();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> calls;

  // Runs on the thread that served the caller. It uses the fixture, so the Instance must end
  // first; its destructor waits for those threads.
  Instance::OnSecond recorder() {
    return [this](const std::vector<std::string>& args) {
      std::lock_guard lock(mu);
      calls.push_back(args);
      cv.notify_all();
    };
  }
  // The first process acknowledges a hand-over before it makes the callback, so a child may have
  // ended while its call is still to come.
  bool waitCalls(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= n; });
  }
  // A caller of our own that speaks the wire by hand.
  HANDLE open(int n = 0) {
    return CreateFileW(instancePipeName(sid, id, n).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }
};

// Reads exactly n bytes, or returns false once the pipe is closed. It blocks without a limit of
// its own and relies on the first process to answer or hang up.
bool readSome(HANDLE h, std::string& out, size_t n) {
  out.assign(n, '\0');
  size_t at = 0;
  while (at < n) {
    DWORD got = 0;
    if (!ReadFile(h, out.data() + at, static_cast<DWORD>(n - at), &got, nullptr) || got == 0) return false;
    at += got;
  }
  return true;
}

TEST_F(InstanceTest, SecondProcessHandsOverItsArgumentsOnceAndEnds) {
  auto first = Instance::Acquire(id, key, {"self"}, recorder());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->First);
  EXPECT_EQ(runChild(id, key), 0u);
  ASSERT_TRUE(waitCalls(1));
  // Declared after first, so mu is free again before the Instance is destroyed. Its destructor
  // waits for the serving threads, and one held up in the recorder by this lock would never end.
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], kChildArgs);
}

TEST_F(InstanceTest, ThePipeIsThisUsersAloneAndAWrongKeyIsTurnedAway) {
  auto first = Instance::Acquire(id, key, {"self"}, recorder());
  ASSERT_TRUE(first && first->First);

  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // GENERIC_READ on the handle includes the right to read its security. owner and dacl point into
  // sd, so they may be used only until it is freed.
  ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(owner, &text));
  EXPECT_EQ(std::wstring(text), sid);
  LocalFree(text);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  EXPECT_TRUE(control & SE_DACL_PROTECTED);  // nothing inherited
  // A null DACL would let everyone in. With exactly one entry, which allows this user's SID,
  // everyone else is refused.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  // The SID is stored inside the entry itself, beginning at SidStart, so that field's address
  // serves as the pointer to it.
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<PSID>(&ace->SidStart), &text));
  EXPECT_EQ(std::wstring(text), sid);
  LocalFree(text);
  LocalFree(sd);
  CloseHandle(h);

  EXPECT_EQ(runChild(id, std::string(32, 'x')), 3u);  // refused, not taken as a first start
  // A refusal ends only its own connection: the next caller is served, and the count of one shows
  // the refused call left nothing behind.
  EXPECT_EQ(runChild(id, key), 0u);
  ASSERT_TRUE(waitCalls(1));
  std::lock_guard lock(mu);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(InstanceTest, OversizedAndDrippedHandOversAreCutOffWhileARealOneIsServed) {
  auto first = Instance::Acquire(id, key, {"self"}, recorder());
  ASSERT_TRUE(first && first->First);

  // Announces more than the limit: the first process hangs up at once.
  HANDLE big = open();
  ASSERT_NE(big, INVALID_HANDLE_VALUE);
  std::string nonce, answer;
  ASSERT_TRUE(readSome(big, nonce, wire::kNonce));
  uint32_t n = wire::kMaxArgs + 1;
  // Highest byte first, so 258 would go out as 0, 0, 1, 2. The length is checked before any
  // payload is read, so these four bytes are enough to be refused.
  char head[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  DWORD wrote = 0;
  WriteFile(big, head, 4, &wrote, nullptr);
  EXPECT_FALSE(readSome(big, answer, 1));
  CloseHandle(big);

  // Sends a right hand-over a byte at a time, far slower than its deadline.
  std::atomic<bool> drip_cut{false}, drip_done{false}, dripping{false};
  std::thread dripper([&] {
    HANDLE h = open();
    std::string nonce_d;
    if (h == INVALID_HANDLE_VALUE || !readSome(h, nonce_d, wire::kNonce)) {
      drip_done = true;
      return;
    }
    // The frame itself is right. The first process sets one deadline for the whole exchange and
    // shares it among its reads, so steady bytes do not extend it.
    std::string frame = wire::Frame(key, nonce_d, {"drip"});
    for (char c : frame) {
      DWORD w = 0;
      if (!WriteFile(h, &c, 1, &w, nullptr)) {
        drip_cut = true;
        break;
      }
      dripping = true;
      Sleep(500);
    }
    CloseHandle(h);
    drip_done = true;
  });
  while (!dripping && !drip_done) Sleep(10);
  EXPECT_EQ(runChild(id, key), 0u);  // served beside the drip
  // The thread uses this function's locals by reference and must end before they do.
  dripper.join();
  EXPECT_TRUE(drip_cut);
  ASSERT_TRUE(waitCalls(1));
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], kChildArgs);
}

TEST_F(InstanceTest, APipeOfTheSameNameOwnedBySomeoneElseIsPassedOver) {
  // Made first by another account (Wine lets a process name any owner; on
  // Windows only a privileged one can).
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The owner is the system account and everyone has full access, so opening this pipe works and
  // it is the owner check that must pass it over.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYD:P(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                   &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE squat = CreateNamedPipeW(instancePipeName(sid, id, 0).c_str(),
                                  PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, &sa);
  LocalFree(sd);
  if (squat == INVALID_HANDLE_VALUE)
    GTEST_SKIP() << "this system does not let a pipe be made for another owner";
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ConnectNamedPipe(squat, &ov);
  // Declared before first, so the other pipe outlives the instance, and it is closed on every way
  // out of the test. The pending connect is cancelled before its event goes.
  struct Close {
    HANDLE pipe, ev;
    ~Close() {
      CancelIoEx(pipe, nullptr);
      CloseHandle(pipe);
      CloseHandle(ev);
    }
  } close_squat{squat, ov.hEvent};

  auto first = Instance::Acquire(id, key, {"self"}, recorder());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->First);
  // The pipe allows one instance, which the first Acquire has used up by opening it. The child
  // finds it busy, gives up on it after kBusyWait, 3 seconds, and goes on to the name ending in
  // ".2".
  EXPECT_EQ(runChild(id, key), 0u);  // reaches the real first process past the other pipe
  ASSERT_TRUE(waitCalls(1));

  // Whoever came to the other pipe told it nothing.
  DWORD avail = 0;
  PeekNamedPipe(squat, nullptr, 0, nullptr, &avail, nullptr);
  EXPECT_EQ(avail, 0u);
}

TEST_F(InstanceTest, StoppingWhileACallerHoldsThePipeEnds) {
  auto first = Instance::Acquire(id, key, {"self"}, recorder());
  ASSERT_TRUE(first && first->First);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string nonce;
  // Having the nonce means a serving thread has taken this caller on and now waits for its head.
  ASSERT_TRUE(readSome(h, nonce, wire::kNonce));
  // The stop event cancels that read before its deadline. The caller's end is still open here, so
  // the return cannot be owed to its hanging up.
  first->First.reset();  // returns, though the caller never sends
  CloseHandle(h);
  // And the name is free again for a new first process.
  auto again = Instance::Acquire(id, key, {"self"}, recorder());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->First);
}

}  // namespace
}  // namespace tarnel::ui
