/*
 * Reads Windows print queues through PowerShell and turns the JSON answers into one QueueHealth
 * per queue, sorted by name. QueueHealths runs three scripts under one shared deadline and hands
 * their raw output to ParseWindowsQueues, which joins ports by port name and jobs by queue name.
 * The parsing functions take plain text and, where age matters, a given time, so they need no
 * PowerShell; the functions that take a Context do the asking. Duplicates compares finished queues
 * with each other, while PickWSDHost and queueDriversFrom match queues against the output of
 * further scripts. Nothing is kept between calls.
 */
#include "internal/print/queuehealth.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/print/install.hpp"
#include "internal/print/patterns.hpp"
#include "internal/print/powershell.hpp"

namespace tarnel::print {

using namespace std::chrono_literals;

namespace {

// The zero time marks a submission time that could not be read. It gets its own fixed text, so
// "submitted" is present in the JSON even then.
json::Ordered utcTime(SysTime t) {
  if (timeutil::IsZero(t)) return std::string(timeutil::ZeroTimeText);
  return timeutil::FormatRFC3339Nano(t, timeutil::Zone::UTC);
}

template <typename T>
json::Ordered list(const std::vector<T>& items) {
  json::Ordered a = json::Ordered::array();
  for (const T& i : items) a.push_back(i.ToJson());
  return a;
}

// A text member of a row; anything else reads as empty.
std::string text(const json::Value& row, std::string_view key) {
  const json::Value* v = json::Find(row, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only a real JSON boolean counts: a number 1 or the text "true" reads as false.
bool flag(const json::Value& row, std::string_view key) {
  const json::Value* v = json::Find(row, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A missing member comes back as a null value, which statusText turns into "" and countingAddress
// refuses, so callers need no check of their own.
json::Value any(const json::Value& row, std::string_view key) {
  const json::Value* v = json::Find(row, key);
  return v ? *v : json::Value();
}

std::string trimmed(std::string_view s) {
  return std::string(strutil::TrimSpace(s));
}

}  // namespace

json::Ordered StuckJob::ToJson() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = ID;
  o["status"] = Status;
  o["submitted"] = utcTime(Submitted);
  return o;
}

json::Ordered Job::ToJson() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = ID;
  o["status"] = Status;
  if (!Document.empty()) o["document"] = Document;
  if (!User.empty()) o["user"] = User;
  o["submitted"] = utcTime(Submitted);
  return o;
}

json::Ordered QueueHealth::ToJson() const {
  json::Ordered o = json::Ordered::object();
  o["name"] = Name;
  // Both helpers write into o at once, so the order of the calls below is the order in which the
  // keys are added.
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto set = [&](const char* key, bool v) {
    if (v) o[key] = true;
  };
  put("host", Host);
  put("port", Port);
  put("driver", Driver);
  set("offline", Offline);
  put("status", Status);
  set("wsd", WSD);
  set("ipp_class", IPPClass);
  if (!StuckJobs.empty()) o["stuck_jobs"] = list(StuckJobs);
  if (!Undelivered.empty()) o["undelivered"] = list(Undelivered);
  set("remote", Remote);
  set("paused", Paused);
  if (!Jobs.empty()) o["jobs"] = list(Jobs);
  return o;
}

// ---- the scripts -----------------------------------------------------------

std::string queuesScript() {
  return "Get-CimInstance Win32_Printer | Select-Object Name, PortName, DriverName, WorkOffline, "
         "PrinterStatus, "
         "ExtendedPrinterStatus, Network | ConvertTo-Json -Compress";
}

std::string portsScript() {
  return "Get-PrinterPort | Select-Object Name, PrinterHostAddress, Description, PortMonitor | "
         "ConvertTo-Json "
         "-Compress";
}

// $q keeps the queue's name because inside the Select-Object expressions $_ is the job, no longer
// the queue. ParseWindowsQueues joins on that Printer member, so it must equal the queue's Name. A
// queue whose jobs can't be read adds no rows instead of ending the listing.
std::string jobsScript() {
  // The queue object itself, not its name: -PrinterName takes wildcards, and
  // "Planta [2]" would list another queue's jobs or none.
  return "Get-Printer | ForEach-Object { $q = $_.Name; Get-PrintJob -PrinterObject $_ -ErrorAction "
         "SilentlyContinue | Select-Object @{n='Printer';e={$q}}, @{n='Id';e={$_.Id}}, "
         "@{n='Status';e={[string]$_.JobStatus}}, @{n='Document';e={$_.DocumentName}}, "
         "@{n='User';e={$_.UserName}}, @{n='Submitted';e={$_.SubmittedTime.ToUniversalTime().ToString('o')}} "
         "} | ConvertTo-Json -Compress";
}

// Devices without an address are dropped here. Ip may come out as one text or as a list, and
// PickWSDHost accepts both.
std::string wsdDevicesScript() {
  return "Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue | Where-Object { $_.InstanceId -like "
         "'SWD\\DAFWSDPROVIDER*' } | ForEach-Object { $ip = (Get-PnpDeviceProperty -InstanceId $_.InstanceId "
         "-KeyName 'DEVPKEY_PNPX_IpAddress' -ErrorAction SilentlyContinue).Data; if ($ip) { "
         "[pscustomobject]@{ "
         "Name = $_.FriendlyName; Ip = $ip } } } | ConvertTo-Json -Compress";
}

std::string spoolerScript() {
  return "(Get-Service -Name Spooler).Status.ToString()";
}

// The version is cast to a string on purpose: queueDriversFrom reads it with text(), which takes a
// JSON number as empty.
std::string driversScript() {
  return "Get-PrinterDriver | Select-Object Name, @{n='Version';e={[string]$_.DriverVersion}} | "
         "ConvertTo-Json "
         "-Compress";
}

// ---- reading ---------------------------------------------------------------

std::vector<json::Value> jsonList(std::string_view out) {
  std::string_view t = strutil::TrimSpace(out);
  // A byte order mark would hide the bracket that the test on the first character looks for.
  t = strutil::TrimPrefix(t, "\xEF\xBB\xBF");
  std::vector<json::Value> rows;
  if (t.empty()) return rows;
  Result<json::Value> v = json::Parse(t);
  if (!v) return rows;
  // ConvertTo-Json writes a single piped object bare and several as an array, so both shapes are
  // ordinary answers. Array elements that are not objects are dropped, since the callers look up
  // members by name.
  if (t.front() == '[') {
    if (!v->is_array()) return rows;
    for (auto& r : *v) {
      if (r.is_object()) rows.push_back(std::move(r));
    }
    return rows;
  }
  if (v->is_object()) rows.push_back(std::move(*v));
  return rows;
}

Result<std::vector<QueueHealth>> QueueHealths(const Context& parent) {
  // The 60 seconds cover the three scripts together, so a slow queue query leaves less time for
  // the ports and jobs.
  auto [ctx, cancel] = WithTimeout(parent, 60s);
  PsResult q = ps(ctx, queuesScript());
  if (q.Failure) return Fail(Errorf("print: reading the queues: %w: %s", q.Failure, q.Text()));
  // The ports and jobs are extras: what a failed query wrote reads as none.
  PsResult p = ps(ctx, portsScript());
  PsResult j = ps(ctx, jobsScript());
  cancel();
  // Now is read after the scripts have run, so a job's age includes the time the queries took.
  return ParseWindowsQueues(q.Out, p.Out, j.Out, Now());
}

// Looks for words inside the text because one status can carry several: "Error, Retrying" sets
// both flags. ParseWindowsQueues decides which of the two wins.
HeldState Held(std::string_view status) {
  std::string s = strutil::ToLower(status);
  auto has = [&](std::string_view w) { return s.find(w) != std::string::npos; };
  return {.Held = has("error") || has("paused") || has("blocked") || has("offline"),
          .Retrying = has("retrying")};
}

std::string statusText(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  // Unsigned is tested first because the integer test also accepts unsigned values, and one above
  // the int64 range would come out negative there.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return "";
    std::string s = fmt::format("{}", d);
    // The shortest form may use an exponent, as for 1e21. The loop then adds decimals until the
    // text reads back as the same number: 1e21 succeeds with none, 0.00001 only with five. The
    // limit of 340 leaves room for the smallest double, which needs 324.
    if (s.find_first_of("eE") == std::string::npos) return s;
    // The shortest digits, written out without an exponent.
    for (int prec = 0; prec <= 340; ++prec) {
      std::string c = fmt::format("{:.{}f}", d, prec);
      if (std::strtod(c.c_str(), nullptr) == d) return c;
    }
    return s;
  }
  return "";
}

bool IPPClassDriver(std::string_view driver) {
  std::string d = strutil::ToLower(driver);
  return d.find("ipp class driver") != std::string::npos || d.find("mopria") != std::string::npos ||
         d.find("ipp everywhere") != std::string::npos;
}

// Builds lookup tables of ports and jobs first, then makes one pass over the queues. Both joins
// compare names exactly, case included. A port or job row that matches no queue is ignored, and a
// queue without a match keeps the defaults.
std::vector<QueueHealth> ParseWindowsQueues(std::string_view queues_out, std::string_view ports_out,
                                            std::string_view jobs_out, SysTime now) {
  struct PortInfo {
    std::string Host;
    bool IPP = false;
  };
  std::map<std::string, PortInfo> ports;
  for (const json::Value& row : jsonList(ports_out)) {
    std::string monitor = strutil::ToLower(text(row, "PortMonitor") + " " + text(row, "Description"));
    ports[text(row, "Name")] = {.Host = trimmed(text(row, "PrinterHostAddress")),
                                .IPP = monitor.find("ipp") != std::string::npos};
  }

  struct Gathered {
    std::vector<Job> Jobs;
    std::vector<StuckJob> Stuck, Undelivered;
  };
  std::map<std::string, Gathered> jobs;
  for (const json::Value& row : jsonList(jobs_out)) {
    Job j;
    const json::Value* id = json::Find(row, "Id");
    if (id && id->is_number_integer()) j.ID = id->get<int64_t>();
    j.Status = text(row, "Status");
    j.Document = text(row, "Document");
    j.User = text(row, "User");
    Result<SysTime> at = timeutil::ParseRFC3339(strutil::TrimSpace(text(row, "Submitted")));
    if (at) j.Submitted = *at;
    Gathered& g = jobs[text(row, "Printer")];
    g.Jobs.push_back(j);
    HeldState h = Held(j.Status);
    // Ten minutes exactly is enough: at 12:00 a job from 11:50 counts and one from 11:51 does not.
    // A job with an unreadable time has no known age, so it appears in Jobs but in neither of the
    // other lists.
    if ((h.Held || h.Retrying) && at && now - *at >= 10min) {
      StuckJob s{.ID = j.ID, .Status = j.Status, .Submitted = j.Submitted};
      (h.Held ? g.Stuck : g.Undelivered).push_back(std::move(s));
    }
  }

  std::vector<QueueHealth> out;
  for (const json::Value& row : jsonList(queues_out)) {
    QueueHealth q;
    q.Name = text(row, "Name");
    q.Port = text(row, "PortName");
    q.Driver = text(row, "DriverName");
    q.Remote = flag(row, "Network") || q.Name.starts_with("\\\\");
    bool ipp_port = false;
    if (auto it = ports.find(q.Port); it != ports.end()) {
      q.Host = it->second.Host;
      ipp_port = it->second.IPP;
    }
    q.IPPClass = IPPClassDriver(q.Driver) || ipp_port;
    // Relies on IPPClass being set just above: a queue on port "WSD-1234-abcd" with "Microsoft IPP
    // Class Driver" is reported as IPP class and not as WSD.
    q.WSD = strutil::ToUpper(q.Port).starts_with("WSD") && !q.IPPClass;
    q.Status = statusText(any(row, "PrinterStatus"));
    // One sign is enough. Comparing the text form means that 7, 7.0 and "7" in the JSON have the
    // same effect.
    q.Offline = flag(row, "WorkOffline") || q.Status == "7" || strutil::EqualFold(q.Status, "offline");
    if (auto it = jobs.find(q.Name); it != jobs.end()) {
      // Copied and not moved, so that a second queue row with the same name still finds its jobs.
      q.StuckJobs = it->second.Stuck;
      q.Undelivered = it->second.Undelivered;
      q.Jobs = it->second.Jobs;
    }
    q.Paused = statusText(any(row, "ExtendedPrinterStatus")) == "8";
    out.push_back(std::move(q));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const QueueHealth& a, const QueueHealth& b) { return a.Name < b.Name; });
  return out;
}

// Works in two passes: first by a copy suffix in the name, then by equal host and driver. The name
// pass must come first, because the second skips what it has already marked.
std::map<std::string, std::string> Duplicates(const std::vector<QueueHealth>& queues) {
  std::map<std::string, std::string> dup;
  std::set<std::string> names;
  for (const QueueHealth& q : queues) names.insert(q.Name);
  for (const QueueHealth& q : queues) {
    std::string base;
    if (!RE2::FullMatch(q.Name, patterns::CopySuffix(), &base)) continue;
    base = trimmed(base);
    // The name without its suffix must belong to a listed queue; "Oficina (copia 2)" on its own is
    // no copy.
    if (!base.empty() && names.contains(base)) dup[q.Name] = base;
  }
  std::vector<const QueueHealth*> by_length;
  for (const QueueHealth& q : queues) by_length.push_back(&q);
  // Shortest name first, then alphabetical, so the owner of a printer does not depend on the order
  // of the input. Length is counted in bytes. The pointers stay valid because queues is not
  // changed.
  std::stable_sort(by_length.begin(), by_length.end(), [](const QueueHealth* a, const QueueHealth* b) {
    if (a->Name.size() != b->Name.size()) return a->Name.size() < b->Name.size();
    return a->Name < b->Name;
  });
  std::map<std::pair<std::string, std::string>, std::string> owners;
  for (const QueueHealth* q : by_length) {
    // Empty hosts or drivers would make unrelated queues look equal. A queue already marked by
    // name neither becomes an owner nor has its original replaced.
    if (q->Host.empty() || q->Driver.empty() || q->Remote || dup.contains(q->Name)) continue;
    std::pair<std::string, std::string> key{strutil::ToLower(q->Host), strutil::ToLower(q->Driver)};
    // emplace leaves an existing entry alone, so the first queue to arrive stays the owner. "Sala"
    // comes before "Sala Color", and the longer one is recorded as its copy.
    auto [it, fresh] = owners.emplace(key, q->Name);
    if (!fresh) dup[q->Name] = it->second;
  }
  return dup;
}

namespace {

// An IPv4 address as written, trimmed.
std::string countingAddress(const json::Value& v) {
  if (!v.is_string()) return "";
  std::string s = trimmed(v.get<std::string>());
  // A colon rules out IPv6 before validIP is asked.
  if (s.find(':') != std::string::npos || !validIP(s)) return "";
  return s;
}

}  // namespace

std::string PickWSDHost(std::string_view queue, std::string_view driver, std::string_view devices) {
  // A device speaks for the queue when its name is the queue's, holds it, is
  // held by it, or holds the driver's name; only one such device is an
  // answer. A lone device that matches nothing is no answer either: its
  // address would have the queue moved to some other printer.
  std::string q = strutil::ToLower(strutil::TrimSpace(queue));
  std::string drv = strutil::ToLower(strutil::TrimSpace(driver));
  // An empty text is found inside any other, so without this check each device with an address and
  // a name would match. The checks on name and drv below have the same reason.
  if (q.empty()) return "";
  std::vector<std::string> found;
  for (const json::Value& row : jsonList(devices)) {
    json::Value ip = any(row, "Ip");
    std::string addr;
    if (ip.is_array()) {
      for (const json::Value& e : ip) {
        addr = countingAddress(e);
        if (!addr.empty()) break;
      }
    } else {
      addr = countingAddress(ip);
    }
    if (addr.empty()) continue;
    std::string name = strutil::ToLower(strutil::TrimSpace(text(row, "Name")));
    if (name.empty()) continue;
    // The driver is tested in one direction only: the device's name must hold the whole driver
    // name, as "Brother HL-L2350DW series" holds "Brother HL-L2350DW".
    if (name == q || q.find(name) != std::string::npos || name.find(q) != std::string::npos ||
        (!drv.empty() && name.find(drv) != std::string::npos))
      found.push_back(addr);
  }
  // Counts matching rows, not distinct addresses. An exact name gets no preference over a partial
  // one, so two matches give no answer.
  return found.size() == 1 ? found.front() : "";
}

// A failed query and an undecided match both come back as "", so the caller can't tell them apart.
std::string WSDHost(const Context& parent, const std::string& queue, const std::string& driver) {
  auto [ctx, cancel] = WithTimeout(parent, 30s);
  PsResult r = ps(ctx, wsdDevicesScript());
  cancel();
  if (r.Failure) return "";
  return PickWSDHost(queue, driver, r.Out);
}

// A stopped service is a successful answer of false; an error means that the state could not be
// read.
Result<bool> SpoolerRunning(const Context& parent) {
  auto [ctx, cancel] = WithTimeout(parent, 20s);
  PsResult r = ps(ctx, spoolerScript());
  cancel();
  if (r.Failure) return Fail(Errorf("print: reading the spooler: %w: %s", r.Failure, r.Text()));
  return strutil::EqualFold(strutil::TrimSpace(r.Out), "Running");
}

std::string WindowsDriverVersion(uint64_t v) {
  if (v == 0) return "";
  return fmt::format("{}.{}.{}.{}", (v >> 48) & 0xffff, (v >> 32) & 0xffff, (v >> 16) & 0xffff, v & 0xffff);
}

std::map<std::string, DriverInfo> queueDriversFrom(std::string_view drivers_out,
                                                   const std::vector<QueueHealth>& queues) {
  std::map<std::string, std::string> versions;
  for (const json::Value& row : jsonList(drivers_out)) {
    std::string v = trimmed(text(row, "Version"));
    // The largest uint64 has 20 digits, so a longer text is refused before any arithmetic. Twenty
    // digits can still be too large, which the loop checks.
    if (v.empty() || v.size() > 20 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    uint64_t n = 0;
    bool overflow = false;
    for (char c : v) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, as unsigned arithmetic would wrap silently. With n at
      // 1844674407370955161, a next digit of 5 just fits and a 6 overflows.
      if (n > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      n = n * 10 + d;
    }
    if (!overflow) versions[strutil::ToLower(text(row, "Name"))] = WindowsDriverVersion(n);
  }
  std::map<std::string, DriverInfo> out;
  for (const QueueHealth& q : queues) {
    if (q.Driver.empty()) continue;
    auto it = versions.find(strutil::ToLower(q.Driver));
    // A queue with a driver gets an entry even if no version is known; one without a driver gets
    // none.
    out[q.Name] = {.Name = q.Driver, .Version = it != versions.end() ? it->second : ""};
  }
  return out;
}

std::map<std::string, DriverInfo> QueueDrivers(const Context& parent,
                                               const std::vector<QueueHealth>& queues) {
  auto [ctx, cancel] = WithTimeout(parent, 30s);
  PsResult r = ps(ctx, driversScript());
  cancel();
  // Output of a failed script is discarded even if it wrote some, so half an answer never supplies
  // versions.
  return queueDriversFrom(r.Failure ? std::string_view() : std::string_view(r.Out), queues);
}

}  // namespace tarnel::print
