// The local channel on Windows is a named pipe whose name carries the user's
// SID and the identity. The first process makes its first instance (so no
// one else's pipe can be joined), owned by this user and open to this user
// alone; a later launch opens it only when that owner is this user (a pipe
// of the same name made first by someone else is passed over for the next
// name), and at identification level, so the other end can learn who calls
// but never act as the caller. The first process also asks the pipe who the
// caller is before it reads the arguments. The exchange itself is in
// instance_wire.hpp.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/win32_windows.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/ui/instance.hpp"
#include "internal/ui/instance_wire.hpp"

namespace tarnel::ui {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Names tried in turn when the earlier ones are held by another user.
constexpr int kNames = 3;
constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr std::chrono::seconds kBusyWait{3};

struct OwnedHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE v) : h(v) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (valid()) CloseHandle(h);
  }
  bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

std::optional<std::wstring> sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  std::wstring out = text;
  LocalFree(text);
  return out;
}

std::optional<std::wstring> tokenUser(HANDLE token) {
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  if (n == 0) return std::nullopt;
  std::string buf(n, '\0');
  if (!GetTokenInformation(token, TokenUser, buf.data(), n, &n)) return std::nullopt;
  return sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

Result<std::wstring> processUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return Fail(win32::LastError("OpenProcessToken"));
  OwnedHandle hold(token);
  auto sid = tokenUser(token);
  if (!sid) return Fail(win32::LastError("GetTokenInformation"));
  return *sid;
}

DWORD millisLeft(Deadline d) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 60'000));
}

// One overlapped read or write that ends by the deadline, or at stop (when
// given); false when it did not complete.
bool transfer(HANDLE pipe, bool write, char* data, DWORD n, HANDLE stop, Deadline d, DWORD& done) {
  done = 0;
  OwnedHandle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ev.valid()) return false;
  OVERLAPPED ov{};
  ov.hEvent = ev.h;
  BOOL ok = write ? WriteFile(pipe, data, n, nullptr, &ov) : ReadFile(pipe, data, n, nullptr, &ov);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
  HANDLE waits[2] = {ev.h, stop};
  DWORD w = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, millisLeft(d));
  if (w != WAIT_OBJECT_0) CancelIoEx(pipe, &ov);
  BOOL got = GetOverlappedResult(pipe, &ov, &done, TRUE);
  return w == WAIT_OBJECT_0 && got && done > 0;
}

bool writeAll(HANDLE pipe, std::string data, HANDLE stop, Deadline d) {
  size_t at = 0;
  while (at < data.size()) {
    DWORD done = 0;
    if (!transfer(pipe, true, data.data() + at, static_cast<DWORD>(data.size() - at), stop, d, done))
      return false;
    at += done;
  }
  return true;
}

bool readAll(HANDLE pipe, std::string& out, size_t n, HANDLE stop, Deadline d) {
  out.assign(n, '\0');
  size_t at = 0;
  while (at < n) {
    DWORD done = 0;
    if (!transfer(pipe, false, out.data() + at, static_cast<DWORD>(n - at), stop, d, done)) return false;
    at += done;
  }
  return true;
}

std::optional<std::wstring> pipeOwner(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &sd) != ERROR_SUCCESS)
    return std::nullopt;
  auto out = sidText(owner);
  LocalFree(sd);
  return out;
}

// Who is at the other end of a server's pipe: it must have sent something
// before the pipe can say.
std::optional<std::wstring> pipeClient(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return std::nullopt;
  HANDLE token = nullptr;
  BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  if (!RevertToSelf()) std::abort();  // this thread must never go on as the caller
  if (!opened) return std::nullopt;
  OwnedHandle hold(token);
  return tokenUser(token);
}

enum class Outcome { Absent, Foreign, Done };

Result<Outcome> handOver(const std::wstring& name, const std::wstring& sid, const std::string& key,
                         const std::vector<std::string>& args) {
  Deadline d = std::chrono::steady_clock::now() + wire::kHandOverDeadline;
  // A pipe that stays busy cannot say whose it is: after a while it is
  // passed over as someone else's (a first process of ours serves a caller
  // in moments, and several at once).
  Deadline busy_until = std::chrono::steady_clock::now() + kBusyWait;
  OwnedHandle pipe;
  for (;;) {
    pipe.h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe.valid()) break;
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return Outcome::Absent;
    // Made by someone who did not let this user in.
    if (e == ERROR_ACCESS_DENIED) return Outcome::Foreign;
    if (e != ERROR_PIPE_BUSY) return Fail(Wrap(win32::ErrorOf("CreateFileW", e), "single instance"));
    // (Polled: WaitNamedPipeW does not keep to its time everywhere.)
    if (millisLeft(busy_until) == 0) return Outcome::Foreign;
    ::Sleep(50);
  }
  // The arguments may carry a pairing code: only this user's own pipe may
  // have them.
  if (auto owner = pipeOwner(pipe.h); !owner || *owner != sid) return Outcome::Foreign;
  std::string nonce, ack;
  bool ok = readAll(pipe.h, nonce, wire::kNonce, nullptr, d) &&
            writeAll(pipe.h, wire::Frame(key, nonce, args), nullptr, d) &&
            readAll(pipe.h, ack, 1, nullptr, d) && ack[0] == wire::kAck;
  if (!ok) return Fail(NewError("the running window did not take the hand-over"));
  return Outcome::Done;
}

}  // namespace

// The pipe's name for identity id: the n-th of those tried.
std::wstring instancePipeName(const std::wstring& sid, const std::string& id, int n) {
  std::wstring name = L"\\\\.\\pipe\\tarnel-local." + sid + L"." + win32::Widen(id);
  if (n > 0) name += L"." + std::to_wstring(n + 1);
  return name;
}

struct Instance::Impl {
  std::wstring name;
  std::wstring sid;
  std::string key;
  OnSecond on_second;
  PSECURITY_DESCRIPTOR sd = nullptr;
  OwnedHandle stop;
  HANDLE listening = INVALID_HANDLE_VALUE;
  std::thread loop;

  std::mutex mu;  // active and stopping
  std::condition_variable cv;
  int active = 0;
  bool stopping = false;
  std::mutex call_mu;  // one hand-over handled at a time

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (stop.valid()) SetEvent(stop.h);
    if (loop.joinable()) loop.join();
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return active == 0; });
    }
    if (listening != INVALID_HANDLE_VALUE) CloseHandle(listening);
    if (sd) LocalFree(sd);
  }

  HANDLE newInstance(bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeW(name.c_str(), open,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            wire::kMaxCallers + 1, kPipeBuffer, kPipeBuffer, 0, &sa);
  }

  bool stopped(DWORD millis) { return WaitForSingleObject(stop.h, millis) == WAIT_OBJECT_0; }

  // Waits for a caller on pipe; false when stopping.
  bool connect(HANDLE pipe) {
    for (;;) {
      OwnedHandle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      OVERLAPPED ov{};
      ov.hEvent = ev.h;
      if (!ev.valid()) {
        if (stopped(1000)) return false;
        continue;
      }
      BOOL c = ConnectNamedPipe(pipe, &ov);
      DWORD e = c ? ERROR_SUCCESS : GetLastError();
      if (c || e == ERROR_PIPE_CONNECTED) return true;
      if (e == ERROR_IO_PENDING) {
        HANDLE waits[2] = {ev.h, stop.h};
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0) CancelIoEx(pipe, &ov);
        DWORD n = 0;
        BOOL got = GetOverlappedResult(pipe, &ov, &n, TRUE);
        if (w != WAIT_OBJECT_0) return false;
        if (got) return true;
      }
      // A caller that left before it was served, or a pipe in a bad state.
      DisconnectNamedPipe(pipe);
      if (stopped(e == ERROR_NO_DATA ? 0 : 100)) return false;
    }
  }

  void serve() {
    HANDLE pipe = listening;
    listening = INVALID_HANDLE_VALUE;
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || active < wire::kMaxCallers; });
        if (stopping) break;
      }
      if (!connect(pipe)) break;
      {
        std::lock_guard lock(mu);
        ++active;
      }
      std::thread([this, pipe] { serveOne(pipe); }).detach();
      // The next caller's instance; the first one holds the name meanwhile.
      pipe = newInstance(false);
      while (pipe == INVALID_HANDLE_VALUE) {
        if (stopped(1000)) return;
        pipe = newInstance(false);
      }
    }
    CloseHandle(pipe);
  }

  void serveOne(HANDLE pipe) {
    std::vector<std::string> args;
    bool ok = take(pipe, args);
    CloseHandle(pipe);
    if (ok) {
      std::lock_guard call(call_mu);
      bool stop_now = false;
      {
        std::lock_guard lock(mu);
        stop_now = stopping;
      }
      if (!stop_now) on_second(args);
    }
    std::lock_guard lock(mu);
    --active;
    cv.notify_all();
  }

  bool take(HANDLE pipe, std::vector<std::string>& args) {
    Deadline d = std::chrono::steady_clock::now() + wire::kServeDeadline;
    auto nonce = crypto::RandomBytes(wire::kNonce);
    if (!nonce || !writeAll(pipe, *nonce, stop.h, d)) return false;
    std::string head, payload, mac;
    if (!readAll(pipe, head, wire::kHead, stop.h, d)) return false;
    // Only this user's own processes may talk to the window (the pipe lets
    // no one else in; this holds should its rights ever be wider).
    if (auto caller = pipeClient(pipe); !caller || *caller != sid) return false;
    uint32_t n = wire::Length(head);
    if (n > wire::kMaxArgs || !readAll(pipe, payload, n, stop.h, d) ||
        !readAll(pipe, mac, wire::kMac, stop.h, d))
      return false;
    if (!wire::Authentic(key, *nonce, payload, mac)) return false;
    args = wire::Split(payload);
    if (!writeAll(pipe, std::string(1, wire::kAck), stop.h, d)) return false;
    // Closing at once could drop the answer before the caller read it: it
    // closes its end once it has.
    std::string rest;
    readAll(pipe, rest, 1, stop.h, d);
    return true;
  }
};

std::optional<std::string> urlLaunch() {
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return std::nullopt;
  std::optional<std::string> out;
  if (n == 2 && std::wstring_view(argv[1]).find(L"://") != std::wstring_view::npos)
    out = win32::Narrow(argv[1]);
  LocalFree(argv);
  return out;
}

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Instance::~Instance() = default;

Result<Instance::Acquired> Instance::Acquire(const std::string& id, const std::string& key,
                                             const std::vector<std::string>& args, OnSecond on_second) {
  auto sid = processUser();
  if (!sid) return Fail(Wrap(sid.error(), "single instance"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<int> free;
    for (int n = 0; n < kNames; ++n) {
      auto got = handOver(instancePipeName(*sid, id, n), *sid, key, args);
      if (!got) return Fail(got.error());
      if (*got == Outcome::Done) return Acquired{.First = nullptr, .HandedOver = true};
      if (*got == Outcome::Absent && !free) free = n;
    }
    if (!free)
      return Fail(NewError("single instance: every pipe name of this user's is held by another user"));

    auto impl = std::make_unique<Impl>();
    impl->name = instancePipeName(*sid, id, *free);
    impl->sid = *sid;
    impl->key = key;
    // Owned by this user and open to this user alone, whatever the token's
    // defaults (an elevated token's default owner is the Administrators).
    std::wstring sddl = L"O:" + *sid + L"D:P(A;;GA;;;" + *sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &impl->sd,
                                                              nullptr))
      return Fail(
          Wrap(win32::LastError("ConvertStringSecurityDescriptorToSecurityDescriptorW"), "single instance"));
    impl->stop.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!impl->stop.valid()) return Fail(Wrap(win32::LastError("CreateEventW"), "single instance"));
    impl->listening = impl->newInstance(true);
    if (impl->listening == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      // Someone made the pipe between our look and ours: look again.
      if (attempt == 0 && (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY)) continue;
      return Fail(Wrap(win32::ErrorOf("CreateNamedPipeW", e), "single instance"));
    }
    impl->on_second = std::move(on_second);
    Impl* raw = impl.get();
    impl->loop = std::thread([raw] { raw->serve(); });
    return Acquired{.First = std::unique_ptr<Instance>(new Instance(std::move(impl))), .HandedOver = false};
  }
  return Fail(NewError("single instance: no first process could be reached or become"));
}

}  // namespace tarnel::ui
