// The IPP side of a request: validation, the operations, the job table and
// the filtering of the reply by the requested attributes.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/strutil.hpp"
#include "internal/printer/server_impl.hpp"

namespace tarnel::printer {

namespace {

using ipp::Value;

// Answers one decoded IPP request. The operate method checks the version, the request number, the
// two leading attributes and the target in that order, stops at the first failure, and then
// switches on the operation code. Documents are read from the HTTP body by spool and finished jobs
// go to the owner through handOn. The job table is guarded by mu and handlers work on copies of
// its entries, so a change has to be written back. Attributes are added to the reply in full first
// and cut down to the requested ones last.
constexpr uint16_t kOK = 0x0000;
constexpr uint16_t kBadRequest = 0x0400;
constexpr uint16_t kNotPossible = 0x0404;
constexpr uint16_t kNotFound = 0x0406;
constexpr uint16_t kEntityTooLarge = 0x0408;
constexpr uint16_t kInternalError = 0x0500;
constexpr uint16_t kOperationNotSupported = 0x0501;
constexpr uint16_t kVersionNotSupported = 0x0503;

// The operation attributes of every operation group, in order.
std::vector<const ipp::Attribute*> operationAttributes(const ipp::Message& m) {
  // The pointers lead into m, so m must stay alive and unchanged while the result is used.
  std::vector<const ipp::Attribute*> out;
  for (const auto& g : m.Groups) {
    if (g.Tag != ipp::GroupTag::Operation) continue;
    for (const auto& a : g.Attributes) out.push_back(&a);
  }
  return out;
}

// Turns a value into text whatever its type, so callers can compare with "true" whether the client
// sent a boolean or a keyword. A kind of value not handled here gives an empty text.
std::string valueText(const Value& v) {
  if (const std::string* s = v.TextValue()) return *s;
  if (auto b = v.Bool()) return *b ? "true" : "false";
  if (auto i = v.Int()) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&v.Data)) return *s;
  return {};
}

// The text of the first value of the first operation attribute of that name
// that has one.
std::string attrString(const ipp::Message& m, std::string_view name) {
  for (const ipp::Attribute* a : operationAttributes(m)) {
    if (a->Name == name && !a->Values.empty()) return valueText(a->Values.front());
  }
  // An absent attribute and one with an empty text look the same to the caller.
  return {};
}

// The number of the first "job-id" whose first value is an integer.
std::optional<int32_t> jobIDOf(const ipp::Message& m) {
  for (const ipp::Attribute* a : operationAttributes(m)) {
    if (a->Name != "job-id" || a->Values.empty()) continue;
    // The tag is checked as well as the content: a "job-id" of another type is passed over, and
    // the search goes on to the next one.
    if (a->Values.front().Type != ipp::Tag::Integer) continue;
    if (auto n = a->Values.front().Int()) return n;
  }
  return std::nullopt;
}

// The names asked for, or the default; nullopt when nothing is to be left out.
std::optional<std::set<std::string>> requested(const ipp::Message& m, std::vector<std::string> def) {
  std::vector<std::string> names;
  bool given = false;
  for (const ipp::Attribute* a : operationAttributes(m)) {
    if (a->Name != "requested-attributes") continue;
    given = true;
    for (const auto& v : a->Values) names.push_back(valueText(v));
  }
  // The default applies only when the attribute is absent. When it is present but has no values,
  // names stays empty and nothing is filtered.
  if (!given) names = std::move(def);
  if (names.empty()) return std::nullopt;
  // A single group name lifts the whole filter, even beside plain names: "job-id" with "all"
  // returns everything.
  for (const auto& n : names) {
    if (n == "all" || n == "job-template" || n == "job-description" || n == "media-col-database" ||
        n == "printer-description") {
      return std::nullopt;
    }
  }
  return std::set<std::string>(names.begin(), names.end());
}

// Removes attributes but not groups, so a group may be left empty. Groups with another tag are
// untouched, which keeps the charset and language in the reply.
void filterGroups(ipp::Message& reply, ipp::GroupTag tag, const std::optional<std::set<std::string>>& keep) {
  if (!keep) return;
  for (auto& g : reply.Groups) {
    if (g.Tag != tag) continue;
    std::erase_if(g.Attributes, [&](const ipp::Attribute& a) { return !keep->contains(a.Name); });
  }
}

int32_t secondsFrom(SysTime from, SysTime to) {
  // The cast drops the fraction and the added one keeps the result above zero: 0.4 s gives 1 and
  // 2.9 s gives 3.
  return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count()) + 1;
}

}  // namespace

std::string RequestHost(const Call& c, const std::string& addr) {
  // The addresses in a reply use the host by which the client reached the server; addr serves when
  // the header is missing or empty.
  std::string host = c.http.Header("Host");
  return host.empty() ? addr : host;
}

std::string RequestHint(const ipp::Message& req) {
  // Attributes outside this set are left out of the text, among them the job's name and the
  // user's.
  static const std::set<std::string_view> shown = {"job-id", "compression", "last-document",
                                                   "document-format", "requested-attributes"};
  std::string hint;
  for (const ipp::Attribute* a : operationAttributes(req)) {
    if (!shown.contains(a->Name)) continue;
    std::vector<std::string> items;
    for (size_t i = 0; i < a->Values.size() && i < 6; ++i) items.push_back(valueText(a->Values[i]));
    // Long lists are cut after six values: nine values show six and then "… +3".
    if (a->Values.size() > 6) items.push_back(fmt::format("\u2026 +{}", a->Values.size() - 6));
    hint += " " + a->Name + "=" + ListText(items);
  }
  return hint;
}

ipp::Message Server::Impl::operate(Call& c) {
  const ipp::Message& req = c.req;
  ipp::Message reply;
  reply.Ver = req.Ver;
  // The client matches a reply to its request by this number, so it is echoed in error replies
  // too.
  reply.RequestID = req.RequestID;
  reply.Code = kOK;
  auto& op = reply.AddGroup(ipp::GroupTag::Operation);
  // IPP wants the charset and then the language at the head of the operation group, so they are
  // added before any check can return.
  op.Add("attributes-charset", Value::Charset("utf-8"));
  op.Add("attributes-natural-language", Value::Language("en"));

  if (req.Ver.Major != 1 && req.Ver.Major != 2) {
    reply.Code = kVersionNotSupported;
    // A version that is not understood cannot be echoed, so the reply is given as 2.0.
    reply.Ver = {2, 0};
    return reply;
  }
  if (req.RequestID == 0) {
    reply.Code = kBadRequest;
    return reply;
  }
  // The position counts, not just the presence: the first attribute must be the charset and the
  // second the language, each with exactly one value.
  auto ops = operationAttributes(req);
  if (ops.size() < 2 || ops[0]->Name != "attributes-charset" || ops[0]->Values.size() != 1 ||
      ops[1]->Name != "attributes-natural-language" || ops[1]->Values.size() != 1) {
    reply.Code = kBadRequest;
    return reply;
  }
  if (attrString(req, "printer-uri").empty() && attrString(req, "job-uri").empty()) {
    reply.Code = kBadRequest;
    return reply;
  }

  // The job named by "job-id", copied out of the table.
  auto lookup = [&](Job& out) -> bool {
    // On failure the lambda has already put the code into the reply, so its callers only have to
    // break.
    auto id = jobIDOf(req);
    if (!id) {
      reply.Code = kBadRequest;
      return false;
    }
    // Held just for the copy, so that a slow upload in spool does not block other requests.
    std::lock_guard lock(mu);
    auto it = jobs.find(*id);
    if (it == jobs.end()) {
      reply.Code = kNotFound;
      return false;
    }
    out = it->second;
    return true;
  };

  switch (req.Code) {
    case 0x0002: {  // Print-Job
      Job job = newJob(c);
      if (Error err = spool(job, *c.http.Body)) {
        log("spool failed: %v", {err});
        // Only a document over the size limit has a code of its own; any other failure counts as
        // internal. Either way the reply carries no job group.
        reply.Code = Is(err, ErrDocumentTooLarge) ? kEntityTooLarge : kInternalError;
        break;
      }
      jobAttributes(reply, c, job);
      handOn(job);
      break;
    }
    case 0x0004:  // Validate-Job
      break;
    case 0x0005: {  // Create-Job
      Job job = newJob(c);
      log("job %d created (Create-Job), waiting for Send-Document", {job.ID});
      jobAttributes(reply, c, job);
      break;
    }
    case 0x0006: {  // Send-Document
      Job job;
      if (!lookup(job)) break;
      // The printer takes one document per job: a job that has its document
      // keeps it.
      if (job.State == kJobCompleted) {
        reply.Code = kNotPossible;
        break;
      }
      // A format named here replaces the one from Create-Job; without one the earlier format
      // stays.
      if (std::string f = attrString(req, "document-format"); !f.empty()) job.Format = f;
      // Kept to tell whether this request brought any data, since a client may close a job with an
      // empty Send-Document.
      const int64_t before = job.Bytes;
      if (Error err = spool(job, *c.http.Body)) {
        log("spool failed: %v", {err});
        reply.Code = Is(err, ErrDocumentTooLarge) ? kEntityTooLarge : kInternalError;
        break;
      }
      const bool wrote = job.Bytes > before;
      // Data completes the job even when the client did not mark it as the last document. An empty
      // body with "last-document" true completes it as well, but then there is nothing to hand on.
      if (attrString(req, "last-document") == "true" || wrote) {
        job.State = kJobCompleted;
        std::lock_guard lock(mu);
        // The job is a copy, so without this write the table would still show it as pending and
        // accept another document.
        jobs[job.ID] = job;
      }
      if (wrote) handOn(job);
      jobAttributes(reply, c, job);
      break;
    }
    case 0x0008: {  // Cancel-Job
      Job job;
      if (!lookup(job)) break;
      if (job.State == kJobCompleted) reply.Code = kNotPossible;
      break;
    }
    case 0x0009: {  // Get-Job-Attributes
      Job job;
      if (!lookup(job)) break;
      jobAttributes(reply, c, job);
      // The empty default means that a client that names no attributes gets them all.
      filterGroups(reply, ipp::GroupTag::Job, requested(req, {}));
      break;
    }
    case 0x000A: {  // Get-Jobs
      const std::string which = attrString(req, "which-jobs");
      const bool mine = attrString(req, "my-jobs") == "true";
      const std::string user = attrString(req, "requesting-user-name");
      {
        // Held over the whole loop; jobAttributes takes no lock itself, so calling it here cannot
        // deadlock.
        std::lock_guard lock(mu);
        for (const auto& [id, job] : jobs) {  // ascending numbers
          bool completed = job.State == kJobCompleted;
          // "completed" skips unfinished jobs and "all" skips none. Any other value, a missing one
          // included, skips the completed ones.
          if (which == "completed" ? !completed : which == "all" ? false : completed) continue;
          if (mine && job.User != user) continue;
          jobAttributes(reply, c, job);
        }
      }
      filterGroups(reply, ipp::GroupTag::Job, requested(req, {"job-id", "job-uri"}));
      break;
    }
    case 0x000B: {  // Get-Printer-Attributes
      auto& g = reply.AddGroup(ipp::GroupTag::Printer);
      PrinterAttributes(g, PrinterURI(RequestHost(c, addr), c.queue, token), queueLabel(c.queue), formats,
                        started, Now());
      filterGroups(reply, ipp::GroupTag::Printer, requested(req, {}));
      break;
    }
    case 0x0039:  // Cancel-My-Jobs
    case 0x003B:  // Close-Job
      break;
    case 0x003C:  // Identify-Printer
      log("Identify-Printer (would flash the tray icon)", {});
      break;
    default:
      reply.Code = kOperationNotSupported;
  }
  return reply;
}

Job Server::Impl::newJob(const Call& c) {
  Job job;
  job.ID = ++next_job;
  job.Name = attrString(c.req, "job-name");
  job.User = attrString(c.req, "requesting-user-name");
  job.Format = attrString(c.req, "document-format");
  job.Compression = attrString(c.req, "compression");
  job.ReceivedAt = Now();
  job.State = kJobPending;
  job.Queue = c.queue;
  // The table gets one copy and the caller another, so later changes to the returned job do not
  // reach the table by themselves.
  std::lock_guard lock(mu);
  jobs[job.ID] = job;
  return job;
}

void Server::Impl::jobAttributes(ipp::Message& reply, const Call& c, const Job& job) const {
  const std::string printer_uri = PrinterURI(RequestHost(c, addr), c.queue, token);
  const bool completed = job.State == kJobCompleted;
  // Times are given in seconds since the printer started, not as clock times.
  const int32_t created = secondsFrom(started, job.ReceivedAt);
  const std::string reason = completed ? "job-completed-successfully" : "job-incoming";
  auto& g = reply.AddGroup(ipp::GroupTag::Job);
  g.Add("job-id", Value::Integer(job.ID));
  g.Add("job-uri", Value::Uri(printer_uri + "/job/" + std::to_string(job.ID)));
  g.Add("job-state", Value::Enum(completed ? kJobCompleted : kJobPending));
  g.Add("job-state-reasons", Value::Keyword(reason));
  g.Add("job-name", Value::Name(job.Name));
  g.Add("job-originating-user-name", Value::Name(job.User));
  g.Add("job-printer-uri", Value::Uri(printer_uri));
  g.Add("time-at-creation", Value::Integer(created));
  // A job that is not completed still carries the attribute, with the special "no-value" in place
  // of a number. A completed one repeats its creation time, the only time taken from the job.
  g.Add("time-at-processing", completed ? Value::Integer(created) : Value::OutOfBand(ipp::Tag::NoValue));
  g.Add("time-at-completed", completed ? Value::Integer(created) : Value::OutOfBand(ipp::Tag::NoValue));
  if (completed) g.Add("job-impressions-completed", Value::Integer(1));
  g.Add("job-printer-up-time", Value::Integer(secondsFrom(started, Now())));
  g.Add("job-originating-host-name", Value::Name(c.http.RemoteHost));
  g.Add("job-state-message", Value::Text(reason));
}

void Server::Impl::handOn(const Job& job) {
  // Without a callback the job is simply not passed on.
  if (!on_job) return;
  // The callback and the job are captured by value, because the task may run after the request and
  // its local job are gone.
  tasks.Go([fn = on_job, job] { fn(job); });
}

}  // namespace tarnel::printer
