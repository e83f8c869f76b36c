/*
 * Turns upload results into rows of the local history and into JSON for events. Mirror converts
 * one of the Tarnel's jobs field by field, and Uploader::mirror saves the result under the job's
 * own UUID. The two note methods instead build rows of the engine's own through the shared note
 * helper, then add their message and a link to the job concerned. A refused save is logged as a
 * warning and not returned, so callers cannot tell that a row is missing.
 */
#include <string>

#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/history/store.hpp"
#include "internal/upload/upload.hpp"

namespace tarnel::upload {

json::Ordered Event::ToJson() const {
  json::Ordered out = json::Ordered::object();
  out["Item"] = Item.ToJson();
  out["Job"] = Job ? api::ToJson(*Job) : json::Ordered();
  out["Outcome"] = Outcome;
  out["Error"] = Error;
  out["NewPath"] = NewPath;
  return out;
}

// Optional values are flattened: an unset text becomes an empty string and an unset time becomes
// ZeroTime, so readers of the row must treat ZeroTime as "not known".
history::Job Mirror(const std::string& account_id, const api::Job& job) {
  history::Job h;
  h.UUID = job.UUID;
  h.AccountID = account_id;
  h.Status = job.Status;
  h.FileName = job.FileName;
  h.Bytes = job.Bytes;
  h.SHA256 = job.SHA256;
  h.Source = job.Source;
  h.SourceRef = job.SourceRef.value_or("");
  if (job.Channel) {
    h.ChannelUUID = job.Channel->UUID;
    h.ChannelName = job.Channel->Name;
  }
  h.Message = job.Message.value_or("");
  h.Error = job.Error.value_or("");
  // Only an object has named entries to copy; with a null, an array or a plain value h.Result
  // stays as constructed.
  if (job.Result.is_object()) {
    for (const auto& [k, v] : job.Result.items()) h.Result[k] = v;
  }
  for (const api::JobStep& s : job.Steps) {
    h.Steps.push_back({{"step", s.Step}, {"outcome", s.Outcome}, {"detail", s.Detail}, {"at", s.At}});
  }
  h.ReceivedAt = job.ReceivedAt.value_or(timeutil::ZeroTime);
  h.FinishedAt = job.FinishedAt.value_or(timeutil::ZeroTime);
  return h;
}

Result<std::string> SHA256(const Context& ctx, const std::string& path) {
  Result<crypto::FileDigest> d = crypto::Sha256File(ctx, fsutil::FromUtf8(path));
  if (!d) return Fail(d.error());
  return d->hex;
}

void Uploader::mirror(const api::Job& job) const {
  // The job is the Tarnel's: the next sync of the job list mirrors it again.
  if (Error e = Store->SaveJob(Mirror(Account, job))) {
    Log.Warn("job not mirrored", {{"job", job.UUID}, {"error", e}});
  }
}

namespace {

// A local note of the engine about one queued file.
history::Job note(const std::string& prefix, const std::string& status, const std::string& account,
                  const history::Item& row, const watch::Folder& folder, const api::Job& job,
                  const std::function<SysTime()>& now) {
  history::Job h;
  // The prefix keeps notes apart from each other by kind. With "dup-" the id is 4 + 16 hash
  // characters + "-" + 14 digits of local time, 35 in all. The time goes down to seconds, so two
  // notes of one kind for the same content within one second share an id.
  h.UUID = prefix + row.SHA256.substr(0, 16) + "-" + timeutil::FormatLocal(now(), "%Y%m%d%H%M%S");
  h.AccountID = account;
  h.Status = status;
  h.FileName = std::string(fsutil::BaseName(row.Path));
  h.Bytes = row.Size;
  h.SHA256 = row.SHA256;
  h.Source = "folder";
  h.SourceRef = folder.UUID;
  h.ChannelUUID = folder.Channel;
  if (job.Channel) h.ChannelName = job.Channel->Name;
  h.ReceivedAt = now();
  h.FinishedAt = now();
  return h;
}

}  // namespace

void Uploader::noteDuplicate(const history::Item& row, const watch::Folder& folder,
                             const api::Job& job) const {
  history::Job h = note("dup-", "duplicate", Account, row, folder, job, Now);
  // A job without a reception time shows a dash in the message.
  std::string when = job.ReceivedAt ? timeutil::LocalDateTimeText(*job.ReceivedAt) : std::string("—");
  h.Message = "Este equipo ya envió este mismo archivo el " + when + " (estado: " + job.Status +
              "); no se ha creado otro.";
  // The note has its own UUID, so this entry is what leads back to the job that first took the
  // file.
  h.Result["original_job"] = job.UUID;
  if (Error e = Store->SaveJob(h)) Log.Warn("duplicate note not saved", {{"path", row.Path}, {"error", e}});
}

void Uploader::noteWarning(const std::string& failure, const history::Item& row, const watch::Folder& folder,
                           const api::Job& job) const {
  history::Job h = note("warn-", "warning", Account, row, folder, job, Now);
  // The failure text goes into Message, and Error stays unset, because the upload itself succeeded
  // and only the handling of the original did not.
  h.Message = "El Tarnel lo recibió, pero el original sigue en la carpeta: " + failure;
  h.Result["job"] = job.UUID;
  if (Error e = Store->SaveJob(h)) Log.Warn("warning note not saved", {{"path", row.Path}, {"error", e}});
}

}  // namespace tarnel::upload
