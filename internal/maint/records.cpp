// The maintenance records as the window reads them, and the small judgements
// on queues and users.
#include <algorithm>
#include <cstdlib>

#include "internal/base/strutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/maint/maint.hpp"
#include "internal/print/queues.hpp"
#include "internal/svcstatus/svcstatus.hpp"
#include "internal/unicode/unicode.hpp"

namespace tarnel::maint {

// Document, State and Error go through PutOmitEmpty and the other fields through Put, so a reader
// of this object has to cope with those three keys being absent.
json::Ordered HeldJobView::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "key", Key);
  json::Put(o, "queue", Queue);
  json::Put(o, "label", Label);
  json::Put(o, "job_id", JobID);
  json::PutOmitEmpty(o, "document", Document);
  json::Put(o, "submitted", Submitted);
  json::Put(o, "ask", Ask);
  json::PutOmitEmpty(o, "state", State);
  json::PutOmitEmpty(o, "error", Error);
  return o;
}

json::Ordered PendingFixView::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "key", Key);
  json::Put(o, "type", Type);
  json::Put(o, "queue", Queue);
  json::Put(o, "detail", Detail);
  json::Put(o, "admin", Admin);
  json::Put(o, "state", State);
  json::PutOmitEmpty(o, "error", Error);
  return o;
}

json::Ordered FixRecord::ToJson() const {
  json::Ordered o = json::Ordered::object();
  // The time is written as RFC 3339 text in local time, down to the nanosecond. FromJson reads the
  // same four keys, so a key renamed here must be renamed there too.
  o["at"] = timeutil::FormatRFC3339Nano(At, timeutil::Zone::Local);
  json::Put(o, "type", Type);
  json::Put(o, "queue", Queue);
  json::Put(o, "auto", Auto);
  return o;
}

// Stops at the first field json::Get reports an error for, so the caller gets either a complete
// record or that error.
Result<FixRecord> FixRecord::FromJson(const json::Value& v) {
  FixRecord r;
  if (Error e = json::Get(v, "at", r.At)) return Fail(e);
  if (Error e = json::Get(v, "type", r.Type)) return Fail(e);
  if (Error e = json::Get(v, "queue", r.Queue)) return Fail(e);
  if (Error e = json::Get(v, "auto", r.Auto)) return Fail(e);
  return r;
}

json::Ordered QueueHealthView::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "name", Name);
  json::PutOmitEmpty(o, "host", Host);
  json::Put(o, "state", State);
  json::PutOmitEmpty(o, "problem", Problem);
  return o;
}

json::Ordered MaintenanceView::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "pending", Pending);
  json::Put(o, "fixed_this_week", FixedThisWeek);
  json::Put(o, "recent", Recent);
  json::Put(o, "queues", Queues);
  json::Put(o, "scanned_at", ScannedAt);
  json::Put(o, "service_here", ServiceHere);
  json::Put(o, "held", Held);
  return o;
}

// An IPv6 host has colons of its own, so it is bracketed to keep the port apart: "fe80::1" with
// 9100 gives "[fe80::1]:9100", while "printer" gives "printer:9100". The host must come bare,
// without brackets or a port.
std::string dialAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool serviceStatusFresh(const std::filesystem::path& folder, SysTime now) {
  auto [status, ok] = svcstatus::Read(folder);
  // A status written exactly 15 minutes ago no longer counts, and neither does one of an unpaired
  // service, however recent.
  return ok && status.Paired && now - status.WrittenAt < std::chrono::minutes(15);
}

bool analysable(const print::QueueHealth& q) {
  if (q.Remote || print::Ours(q.Name)) return false;
  // Either sign is enough to treat the queue as a network one: a known host, or a port that
  // NetworkPort accepts. KindFor weighs this together with the name and the driver.
  const bool network = !q.Host.empty() || print::NetworkPort(q.Port);
  const std::string kind = print::KindFor(q.Name, q.Driver, network);
  return kind != "pdf" && kind != "virtual";
}

namespace {
// Reduces an account name to its bare user: "CORP\Ana" and "ana@corp" both become "ana". The cut
// is made after the last backslash and before the first "@" that follows it.
std::string userPart(std::string_view name) {
  std::string s = strutil::ToLower(strutil::TrimSpace(name));
  if (size_t bs = s.rfind('\\'); bs != std::string::npos) s = s.substr(bs + 1);
  if (size_t at = s.find('@'); at != std::string::npos) s = s.substr(0, at);
  return s;
}
}  // namespace

bool sameUser(std::string_view a, std::string_view b) {
  std::string x = userPart(a);
  // Two empty names are not the same user. Checking x alone is enough, since a non-empty x cannot
  // equal an empty second name.
  return !x.empty() && unicode::EqualFold(x, userPart(b));
}

std::string processUser() {
  return sysenv::UserName();
}

std::string severityOf(const Condition& c) {
  // Tested first, so a copy stays "info" even when it can be fixed. After it, a condition without
  // a fix is "info" too, except job_undelivered, which warns regardless.
  if (c.Kind == "duplicate_queue") return "info";
  if (!c.CanFix && c.Kind != "job_undelivered") return "info";
  return "warning";
}

std::string fixDetail(const Condition& c) {
  const std::string& q = c.Queue.Name;
  if (c.Kind == "wsd_port")
    return "La cola «" + q + "» usa el puerto WSD " + c.Queue.Port + "; se pasa a un puerto TCP/IP en " +
           c.Spec.Host + ".";
  if (c.Kind == "job_stuck") {
    std::string ids;
    // The separator goes before each number but the first: 12 and 15 give "12, 15".
    for (int64_t id : c.Spec.JobIDs) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    return "Trabajos en error en «" + q + "»: " + ids + ". Se quitan y se reinicia la cola de impresión.";
  }
  if (c.Kind == "queue_offline")
    return "La cola «" + q + "» está marcada «sin conexión» (estado " + c.Queue.Status +
           "). Se vuelve a poner en línea.";
  if (c.Kind == "duplicate_queue") {
    // The evidence is free-form JSON, so the name is used only if present and a string. Otherwise
    // control falls through to the bare queue name, as it does for a kind without a text of its
    // own.
    auto it = c.Evidence.find("copy_of");
    if (it != c.Evidence.end() && it->second.is_string())
      return "«" + q + "» es una copia de «" + it->second.get<std::string>() + "». Se quita la copia.";
  }
  return q;
}

}  // namespace tarnel::maint
