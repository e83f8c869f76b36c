/*
 * Holds the window host's rules as small functions and classes that need no window. Environment
 * values, arguments and links become a start address, an instance identity, a list of files or an
 * action, and agent snapshots become the tray's lines. An agent event takes two ways: eventData
 * turns its payload into JSON for the page, and notify turns it into a notification through
 * noteFor. Pending and Throttle are the parts that keep state, each under a lock of its own, so
 * they can be called from several threads.
 */
#include "internal/ui/host.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "internal/api/endpoints_intake.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/maint/maint.hpp"
#include "internal/ui/service.hpp"
#include "internal/ui/texts.hpp"
#include "internal/upload/upload.hpp"

namespace tarnel::ui {

namespace {

std::string envOf(const char* name) {
  return sysenv::Getenv(name);
}

// SHA-1 only names a configuration folder here (no security rests on it),
// and every platform needs the same digits.
std::string sha1Hex(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(data);
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // Padding: one marker byte, zeros up to 56 modulo 64, then the length in bits as eight bytes,
  // highest first. The total is thus a multiple of 64; a text of 60 bytes no longer fits in one
  // block and takes 128.
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((bits >> (i * 8)) & 0xff));
  auto rol = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      // The cast to unsigned matters: where char is signed, a byte above 0x7f would otherwise fill
      // the upper bits with ones and spoil the word.
      for (int j = 0; j < 4; ++j) w[i] = (w[i] << 8) | static_cast<unsigned char>(msg[off + i * 4 + j]);
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  char out[41];
  // Each write puts eight digits and a closing zero, which the next write covers; the last zero
  // falls on out[40], hence the 41 bytes.
  for (int i = 0; i < 5; ++i) std::snprintf(out + i * 8, 9, "%08x", h[i]);
  return std::string(out, 40);
}

// A missing map and a missing key both count as 0, so the tray can add up statuses that the agent
// did not send.
int64_t countOf(const std::optional<std::map<std::string, int64_t>>& m, const char* key) {
  if (!m) return 0;
  auto it = m->find(key);
  return it == m->end() ? 0 : it->second;
}

std::string baseName(const std::string& path) {
  // Accepts both separators on every platform; a path without one is returned whole.
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Local time, as "05/03 14:07" for 5 March; tm_mon counts from 0, hence the + 1.
std::string dayMonthTime(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace

// "printers,new" gives "/?screen=printers&drawer=new". Only the first comma splits, and a comma
// with nothing after it adds no drawer.
std::string startURLFor(std::string_view env) {
  if (env.empty()) return "/";
  size_t comma = env.find(',');
  std::string url = "/?screen=" + std::string(env.substr(0, comma));
  if (comma != std::string_view::npos && comma + 1 < env.size())
    url += "&drawer=" + std::string(env.substr(comma + 1));
  return url;
}

std::string startURL() {
  return startURLFor(envOf("TARNEL_LOCAL_SCREEN"));
}

// Hashes the folder's text exactly as given, so two spellings of one folder give two identities.
// The default folder, with no value set, keeps the bare ID.
std::string instanceIDFor(std::string_view dir) {
  if (dir.empty()) return std::string(kAppID);
  return std::string(kAppID) + "." + sha1Hex(dir).substr(0, 8);
}

std::string instanceID() {
  return instanceIDFor(envOf("TARNEL_LOCAL_CONFIG_DIR"));
}

std::vector<std::string> filesIn(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    // Options and relative names fall out here, as only absolute paths are kept.
    const std::filesystem::path p = fsutil::FromUtf8(arg);
    if (arg.empty() || !p.is_absolute()) continue;
    std::error_code ec;
    // status follows symbolic links, so a link to a folder is dropped like the folder. The error
    // code keeps an unreadable path from throwing; it is skipped and the rest are still looked at.
    auto st = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) continue;
    out.push_back(arg);
  }
  return out;
}

// A text that does not parse, an unknown action, and an edit link that has no Ref or comes before
// the UI is ready all give Ignore. An edit link that lacks only its Tarnel or tenant is told
// apart, so the caller can react to it.
LinkAction linkAction(std::string_view text, bool ui_ready) {
  auto link = deeplink::Parse(text);
  if (!link) return {};
  if (link->Action == "edit") {
    if (link->Ref.empty() || !ui_ready) return {};
    if (link->Tarnel.empty() || link->Tenant.empty()) return {LinkAction::EditIncomplete, *link};
    return {LinkAction::Edit, *link};
  }
  if (link->Action == "connect") return {LinkAction::Connect, *link};
  return {};
}

// The window's own account comes first, then the service, from not installed to stopped to paired.
// The order matters: a service's state is shown only when this session has no account. The pause
// mark belongs to the session's text, so the service lines do not carry it.
std::string trayStatus(const svc::State& service, const agent::Snapshot& snap) {
  std::string conn = snap.Connection.empty() ? "not_paired" : snap.Connection;
  std::string text = T(conn);
  if (snap.PausedTarnel || snap.PausedLocal) text += " · " + T("paused");
  if (snap.Account) return snap.Account->TenantName + " · " + text;
  if (!service.Installed) return text;
  if (!service.Running) return T("tray_svc_stopped");
  if (service.Status && service.Status->Paired && !service.Status->Workspace.empty())
    return Tf("tray_svc_for", {service.Status->Workspace});
  return T("tray_svc_running");
}

// With 2 "queued" and 1 "error" in the queue, and 4 "done" and 1 "rejected" today, the texts get
// 3, 4 and 1. A status in none of these lists is not counted.
std::string trayCounts(const agent::Snapshot& snap) {
  int64_t queued = 0;
  for (const char* k : {"queued", "sending", "error", "settling", "seen"}) queued += countOf(snap.Queue, k);
  int64_t sent = 0;
  for (const char* k : {"done", "received", "processing"}) sent += countOf(snap.Today, k);
  std::string q = std::to_string(queued), s = std::to_string(sent),
              r = std::to_string(countOf(snap.Today, "rejected"));
  return Tf("queue", {q}) + " · " + Tf("today", {s, r});
}

// A newer link replaces one not yet taken, whereas offered files add up.
void Pending::setLink(deeplink::Link link) {
  std::lock_guard lock(mu_);
  link_ = std::move(link);
}

std::optional<deeplink::Link> Pending::takeLink() {
  std::lock_guard lock(mu_);
  // Reading and emptying happen under one lock, so two callers cannot both get the same link.
  return std::exchange(link_, std::nullopt);
}

bool Pending::offer(const std::vector<std::string>& files) {
  if (files.empty()) return false;
  std::lock_guard lock(mu_);
  files_.insert(files_.end(), files.begin(), files.end());
  return true;
}

std::vector<std::string> Pending::takeFiles() {
  std::lock_guard lock(mu_);
  return std::exchange(files_, {});
}

Throttle::Throttle(const Clock& clock, Duration window, std::function<void()> send,
                   std::function<void(Duration, std::function<void()>)> schedule)
    : clock_(clock), window_(window), send_(std::move(send)), schedule_(std::move(schedule)) {}

// With a window of 1000 ms, a change at 0 is sent at once, one at 300 schedules a send in 700, and
// one at 600 adds nothing.
void Throttle::changed() {
  {
    std::lock_guard lock(mu_);
    SysTime now = clock_.Now();
    if (last_ && now - *last_ < window_) {
      // Inside the window: one send when it ends carries this change.
      if (trailing_pending_) return;
      trailing_pending_ = true;
      Duration left = std::chrono::duration_cast<Duration>(window_ - (now - *last_));
      // Called with the lock held, so schedule_ must not run the function before returning:
      // trailing takes the same lock. The function holds a bare this, so the Throttle must outlive
      // it.
      schedule_(left, [this] { trailing(); });
      return;
    }
    last_ = now;
  }
  // Sent after the lock is released, so that send_ may itself lead to changed() without blocking
  // on the mutex.
  send_();
}

void Throttle::trailing() {
  {
    std::lock_guard lock(mu_);
    // Cleared before sending, so a change that arrives during the send can schedule another. The
    // new last_ opens a fresh window, which keeps the next change from being sent right behind
    // this one.
    trailing_pending_ = false;
    last_ = clock_.Now();
  }
  send_();
}

std::optional<Note> noteFor(std::string_view kind, const std::any& payload) {
  if (kind == "intake") {
    // The pointer form of any_cast gives null for another type instead of throwing, so an event
    // with an unexpected payload raises no notification.
    const auto* job = std::any_cast<api::Job>(&payload);
    if (!job || job->Source != "manual") return std::nullopt;
    std::string msg = job->Message.value_or("");
    if (job->Status == "done") return Note{Tf("n_intake_done", {job->FileName, msg}), ""};
    if (job->Status == "error" || job->Status == "rejected")
      return Note{Tf("n_intake_error", {job->FileName, msg}), ""};
    return std::nullopt;
  }
  if (kind == "upload") {
    const auto* ev = std::any_cast<upload::Event>(&payload);
    if (!ev) return std::nullopt;
    std::string name = baseName(ev->Item.Path);
    // Only the first failed attempt is announced; later retries of the same item stay silent.
    if (ev->Outcome == "error" && ev->Item.Attempts <= 1)
      return Note{Tf("n_error", {name}), plainWords(ev->Error).Text};
    if (ev->Outcome == "rejected") {
      std::string body = ev->Job && ev->Job->Error ? *ev->Job->Error : "";
      return Note{Tf("n_rejected", {name}), body};
    }
    return std::nullopt;
  }
  if (kind == "held-job") {
    const auto* v = std::any_cast<maint::HeldJobView>(&payload);
    if (!v) return std::nullopt;
    std::string doc = v->Document.empty() ? T("n_held_doc") : v->Document;
    return Note{T("n_held_title"), Tf("n_held_body", {doc, v->Label, dayMonthTime(v->Submitted)})};
  }
  if (kind == "disconnected") return Note{T("n_disconnected"), ""};
  return std::nullopt;
}

json::Ordered eventData(const std::any& payload) {
  if (!payload.has_value()) return nullptr;
  // any_cast matches the exact type: a payload stored as a const char* is not a std::string and
  // reaches the page as null. A new payload type needs its own line here.
  if (auto* s = std::any_cast<std::string>(&payload)) return *s;
  if (auto* j = std::any_cast<json::Ordered>(&payload)) return *j;
  if (auto* j = std::any_cast<json::Value>(&payload)) return json::ToOrdered(*j);
  if (auto* job = std::any_cast<api::Job>(&payload)) return api::ToJson(*job);
  if (auto* ev = std::any_cast<upload::Event>(&payload)) return ev->ToJson();
  if (auto* v = std::any_cast<maint::HeldJobView>(&payload)) return v->ToJson();
  return nullptr;
}

void notify(Notifier* notifier, std::string_view kind, const std::any& payload) {
  if (!notifier) return;
  auto note = noteFor(kind, payload);
  if (!note) return;
  // The time in nanoseconds makes the id, so notifications raised at different moments get
  // different ones.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  notifier->Show("tarnel-local-" + std::to_string(ns), *note);
}

}  // namespace tarnel::ui
