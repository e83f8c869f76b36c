/*
 * Turns a status into JSON and back, and keeps it as one file that is replaced whole. Write, Read
 * and Remove hold no state and work on the folder they are given. Writer sits on top: Contact only
 * notes a time in memory, and Publish merges that time into the caller's status, compares it with
 * the last one written and calls Write when there is something to say. The mutex guards the
 * remembered status, contact time and failure flag, not the file.
 */
#include <fstream>

#include <fmt/format.h>

#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/platform/acl.hpp"
#include "internal/svcstatus/svcstatus.hpp"

namespace tarnel::svcstatus {

namespace fs = std::filesystem;
using namespace timeutil;
using namespace fsutil;

namespace {

fs::path folderOr(const fs::path& folder) {
  return folder.empty() ? Dir() : folder;
}

// Rounds towards the earlier second: 10:00:00.700 becomes 10:00:00.
SysTime wholeSecond(SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// A missing or null key leaves out as it was, so "no contact yet" stays distinct from a time. out
// is set only once the value has decoded.
Error decodeTime(const json::Value& obj, std::string_view key, std::optional<SysTime>& out) {
  const json::Value* v = json::Find(obj, key);
  if (!v || v->is_null()) return {};
  SysTime t{};
  if (Error e = json::Decode(*v, t)) return json::PrefixError(e, key);
  out = t;
  return {};
}

}  // namespace

// Unset optionals and empty strings leave their key out, while paired, watches_network,
// network_standby and paused are written even when false. printers_found follows presence, not
// value, so 0 is written.
json::Ordered ToJson(const Status& s) {
  json::Ordered j = json::Ordered::object();
  j["paired"] = s.Paired;
  if (!s.Workspace.empty()) j["workspace"] = s.Workspace;
  if (!s.DeviceName.empty()) j["device_name"] = s.DeviceName;
  j["version"] = s.Version;
  if (s.LastContact) j["last_contact"] = FormatRFC3339(*s.LastContact);
  j["watches_network"] = s.WatchesNetwork;
  j["network_standby"] = s.NetworkStandby;
  if (s.PrintersFound) j["printers_found"] = *s.PrintersFound;
  j["paused"] = s.Paused;
  if (s.SelfUpdate) j["self_update"] = true;
  if (!s.Exe.empty()) j["exe"] = s.Exe;
  if (s.Update) {
    json::Ordered u = json::Ordered::object();
    u["version"] = s.Update->Version;
    u["state"] = s.Update->State;
    if (!s.Update->Error.empty()) u["error"] = s.Update->Error;
    u["at"] = FormatRFC3339Nano(s.Update->At);
    j["update"] = std::move(u);
  }
  j["written_at"] = FormatRFC3339(s.WrittenAt);
  return j;
}

// Fills s field by field and stops at the first error, so s may be half filled on failure; Read
// then hands back a fresh Status instead. Keys not asked for here are ignored.
Error FromJson(const json::Value& v, Status& s) {
  if (Error e = json::ExpectObject(v)) return e;
  if (Error e = json::Get(v, "paired", s.Paired)) return e;
  if (Error e = json::Get(v, "workspace", s.Workspace)) return e;
  if (Error e = json::Get(v, "device_name", s.DeviceName)) return e;
  if (Error e = json::Get(v, "version", s.Version)) return e;
  if (Error e = decodeTime(v, "last_contact", s.LastContact)) return e;
  if (Error e = json::Get(v, "watches_network", s.WatchesNetwork)) return e;
  if (Error e = json::Get(v, "network_standby", s.NetworkStandby)) return e;
  if (const json::Value* p = json::Find(v, "printers_found"); p && !p->is_null()) {
    int64_t n = 0;
    if (Error e = json::Decode(*p, n)) return json::PrefixError(e, "printers_found");
    s.PrintersFound = n;
  }
  if (Error e = json::Get(v, "paused", s.Paused)) return e;
  if (Error e = json::Get(v, "self_update", s.SelfUpdate)) return e;
  if (Error e = json::Get(v, "exe", s.Exe)) return e;
  if (const json::Value* u = json::Find(v, "update"); u && !u->is_null()) {
    if (Error e = json::ExpectObject(*u)) return json::PrefixError(e, "update");
    // Decoded into a local first, so s.Update is set only when all its fields were accepted.
    svcstatus::Update up;
    if (Error e = json::Get(*u, "version", up.Version)) return json::PrefixError(e, "update");
    if (Error e = json::Get(*u, "state", up.State)) return json::PrefixError(e, "update");
    if (Error e = json::Get(*u, "error", up.Error)) return json::PrefixError(e, "update");
    if (Error e = json::Get(*u, "at", up.At)) return json::PrefixError(e, "update");
    s.Update = up;
  }
  if (Error e = json::Get(v, "written_at", s.WrittenAt)) return e;
  return {};
}

Error Write(const fs::path& folder_in, const Status& s) {
  fs::path folder = folderOr(folder_in);
  // Comes first because the temporary below is created inside this folder.
  if (Error e = platform::protectDir(folder, platform::kStatusDirSDDL)) return e;
  std::string text = json::Dump(ToJson(s)) + "\n";
  auto rnd = crypto::RandomBytes(8);
  if (!rnd) return rnd.error();
  std::string suffix;
  // Two digits a byte, zero padded: 8 bytes give 16 hex digits, and 0x0a gives "0a". The random
  // name keeps two writers off each other's temporary.
  for (unsigned char c : *rnd) suffix += fmt::format("{:02x}", c);
  // In the same folder as the target, so the rename stays on one volume and needs no copy.
  fs::path tmp = folder / (".service-" + suffix + ".json");
  // Readers see the old file or the new one, never a part: write aside, then rename.
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check, because buffered text may fail only when it is flushed; the
    // stream's state then covers both the write and the close.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return Errorf("write %s: could not write the file", fsutil::ToUtf8(tmp));
    }
  }
  // The file takes the folder's permissions: readable by every user.
  if (Error e = Chmod(tmp, 0644)) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return e;
  }
  std::error_code ec;
  fs::rename(tmp, folder / kFileName, ec);
  if (ec) {
    // A second code, since remove would overwrite ec, whose message is still needed below.
    std::error_code ec2;
    fs::remove(tmp, ec2);
    return Errorf("rename %s: %s", fsutil::ToUtf8(folder / kFileName), ec.message());
  }
  return {};
}

std::pair<Status, bool> Read(const fs::path& folder) {
  std::ifstream in(folderOr(folder) / kFileName, std::ios::binary);
  if (!in) return {Status{}, false};
  std::string buf(kReadCap + 1, '\0');
  in.read(buf.data(), std::streamsize(buf.size()));
  // A file shorter than the buffer sets the fail and end-of-file bits, which is the normal case
  // here. Only the bad bit means a read error, and gcount tells how much arrived.
  if (in.bad()) return {Status{}, false};
  buf.resize(size_t(in.gcount()));
  // One JSON value must end within the first 64 KiB; only blanks may follow
  // inside the cap (a longer file is cut and then fails to parse).
  if (buf.size() > kReadCap) buf.resize(kReadCap);
  auto v = json::Parse(buf);
  if (!v) return {Status{}, false};
  Status s;
  if (Error e = FromJson(*v, s)) return {Status{}, false};
  return {s, true};
}

Error Remove(const fs::path& folder) {
  return RemoveIfExists(folderOr(folder) / kFileName);
}

bool Same(const Status& a, const Status& b) {
  auto sameUpdate = [](const std::optional<svcstatus::Update>& x, const std::optional<svcstatus::Update>& y) {
    if (x.has_value() != y.has_value()) return false;
    // Past the first test both are set or both are empty, so !x means two empty ones, which are
    // equal.
    return !x || (x->Version == y->Version && x->State == y->State && x->Error == y->Error);
  };
  // Comparing the optionals directly makes an absent PrintersFound differ from 0.
  return a.Paired == b.Paired && a.Workspace == b.Workspace && a.DeviceName == b.DeviceName &&
         a.Version == b.Version && a.WatchesNetwork == b.WatchesNetwork &&
         a.NetworkStandby == b.NetworkStandby && a.Paused == b.Paused && a.SelfUpdate == b.SelfUpdate &&
         a.Exe == b.Exe && a.PrintersFound == b.PrintersFound &&
         a.LastContact.has_value() == b.LastContact.has_value() && sameUpdate(a.Update, b.Update);
}

SysTime Writer::now() const {
  return o_.Time ? o_.Time->Now() : tarnel::Now();
}

// Touches memory only; the time reaches the file with the next Publish that writes.
void Writer::Contact() {
  SysTime t = wholeSecond(now());
  std::lock_guard lock(mu_);
  contact_ = t;
}

std::optional<SysTime> Writer::LastContact() const {
  std::lock_guard lock(mu_);
  return contact_;
}

std::optional<Status> Writer::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

// Works from a copy of last_ so that neither the comparison nor the disk write holds up
// LastContact or Contact. Any LastContact the caller set is replaced, even by none.
bool Writer::Publish(Status next) {
  SysTime t = wholeSecond(now());
  std::optional<Status> last;
  {
    std::lock_guard lock(mu_);
    next.LastContact = contact_;
    last = last_;
  }
  // With the last write at 10:01:00, an unchanged status at 10:05:00 is 4 minutes on and is
  // dropped; at 10:06:00 it is exactly 5 and is written.
  if (last && Same(*last, next) && t - last->WrittenAt < std::chrono::minutes(5)) return false;
  next.WrittenAt = t;
  // The file is written with no lock held.
  Error err = Write(o_.Folder, next);
  std::lock_guard lock(mu_);
  if (err) {
    // exchange returns the earlier flag, so only the first failure in a row is logged. last_ stays
    // untouched, so the next call still compares with what was last written.
    bool was = std::exchange(failed_, true);
    if (!was) o_.Log.Warn("service: the status for the window could not be written", {{"error", err}});
    return false;
  }
  last_ = next;
  // Ends the run of failures, so a later one is logged again.
  failed_ = false;
  return true;
}

}  // namespace tarnel::svcstatus
