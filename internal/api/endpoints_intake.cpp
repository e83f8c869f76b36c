/*
 * Sends files to the server's intake, either as one multipart form or in numbered pieces, and
 * reads back the jobs made from them. SendChunked drives the piecewise route: it opens a session,
 * checks the piece size and count the server chose, sends each piece from a reused buffer, and
 * then asks to finish until the server accepts, refuses for good or has lacked pieces too often.
 * The lower functions make one request each and turn its reply into a record through the FromJson
 * functions. The session's upload id links all later calls, so StartChunked must come before
 * PutChunk and FinishChunked.
 */
#include "internal/api/endpoints_intake.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <set>

#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"

namespace tarnel::api {
namespace {

// The piece count of size bytes in pieces of chunk bytes (the last one shorter).
int64_t piecesFor(int64_t size, int64_t chunk) {
  // Rounds up without adding chunk to size, so a very large size cannot overflow. Ten bytes in
  // pieces of 4 give 9 / 4 + 1 = 3, and eight bytes give 7 / 4 + 1 = 2. chunk must be at least 1;
  // SendChunked checks that before it calls.
  return size <= 0 ? 0 : (size - 1) / chunk + 1;
}

// Reads the pieces of one file, one at a time into a buffer that is reused.
class PieceFile {
 public:
  // The constructor just stores its arguments. Open must succeed before Piece is called, since it
  // opens the stream and sizes the buffer that Piece reads into.
  PieceFile(std::string path, int64_t size, int64_t chunk)
      : path_(std::move(path)), size_(size), chunk_(chunk) {}

  ::tarnel::Error Open() {
    // Binary mode keeps line endings untranslated, so offsets and counts match the file's real
    // bytes.
    in_.open(fsutil::FromUtf8(path_), std::ios::binary);
    if (!in_) return Errorf("api: open %s: %s", path_, std::strerror(errno));
    // A file smaller than one piece gets a buffer of its own size, not a whole piece's.
    buf_.resize(static_cast<size_t>(std::min(size_, chunk_)));
    return {};
  }

  // The bytes of piece n, valid until the next call.
  Result<std::string_view> Piece(int64_t n) {
    // n counts from 0 and must lie below the piece count. With 10 bytes in pieces of 4, piece 2
    // starts at 8 and min(4, 10 - 8) makes it 2 bytes long.
    int64_t off = n * chunk_;
    int64_t len = std::min(chunk_, size_ - off);
    // A short read leaves the stream in a failed state in which seekg and read do nothing, so the
    // flags are cleared before each piece.
    in_.clear();
    in_.seekg(off);
    in_.read(buf_.data(), len);
    // The length was worked out from the size given at the start, so a shorter read means the file
    // holds fewer bytes than announced. Failing here keeps stale buffer content from being sent as
    // part of the piece.
    if (in_.gcount() != len) {
      return Fail(
          Errorf("api: read %s: the file ends before byte %d of %d", path_, off + in_.gcount(), size_));
    }
    return std::string_view(buf_.data(), static_cast<size_t>(len));
  }

 private:
  std::string path_;
  int64_t size_;
  int64_t chunk_;
  std::ifstream in_;
  std::string buf_;
};

}  // namespace

bool Job::Final() const {
  // The match is on exact text, so an empty or unknown status counts as not final and a caller
  // that waits keeps waiting.
  return Status == "done" || Status == "rejected" || Status == "error";
}

std::string fieldText(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Integers are written straight from their stored form; going through a double would lose digits
  // above 2^53.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A whole number that arrived as 3.0 is still "3".
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) {
      // Below 1e15 a double holds whole numbers exactly and they fit an int64_t, so the cast loses
      // nothing. Fractions such as 2.5, and larger values, take the JSON text below instead.
      return std::to_string(static_cast<int64_t>(d));
    }
    return v.dump();
  }
  if (v.is_null()) return "";
  return json::DumpCompact(v);
}

// ---- records ------------------------------------------------------------------

::tarnel::Error FromJson(const json::Value& v, JobChannel& out) {
  if (auto e = json::Get(v, "uuid", out.UUID)) return e;
  return json::Get(v, "name", out.Name);
}

::tarnel::Error FromJson(const json::Value& v, JobStep& out) {
  if (auto e = json::Get(v, "step", out.Step)) return e;
  if (auto e = json::Get(v, "outcome", out.Outcome)) return e;
  if (auto e = json::Get(v, "detail", out.Detail)) return e;
  return json::Get(v, "at", out.At);
}

::tarnel::Error FromJson(const json::Value& v, Job& out) {
  // Members are read one after another and the first error ends the function, so on failure out
  // may already hold the members before it. Callers should drop the record then.
  if (auto e = json::Get(v, "uuid", out.UUID)) return e;
  if (auto e = json::Get(v, "status", out.Status)) return e;
  if (auto e = json::Get(v, "file_name", out.FileName)) return e;
  if (auto e = json::Get(v, "bytes", out.Bytes)) return e;
  if (auto e = json::Get(v, "sha256", out.SHA256)) return e;
  if (auto e = json::Get(v, "source", out.Source)) return e;
  if (auto e = json::Get(v, "source_ref", out.SourceRef)) return e;
  if (auto e = json::Get(v, "client_ref", out.ClientRef)) return e;
  if (auto e = json::Get(v, "channel", out.Channel)) return e;
  if (auto e = json::Get(v, "message", out.Message)) return e;
  if (auto e = json::Get(v, "error", out.Error)) return e;
  // A missing or null result leaves out.Result untouched, which in a fresh Job is an empty object.
  // Another type, such as a list, is a decode error, so code that reads a decoded Result can rely
  // on an object.
  if (const json::Value* r = json::Find(v, "result"); r && !r->is_null()) {
    if (!r->is_object())
      return json::MakeDecodeError("result", "want an object, got " + std::string(json::TypeName(*r)));
    out.Result = *r;
  }
  if (auto e = json::Get(v, "steps", out.Steps)) return e;
  if (auto e = json::Get(v, "parent", out.Parent)) return e;
  if (auto e = json::Get(v, "received_at", out.ReceivedAt)) return e;
  return json::Get(v, "finished_at", out.FinishedAt);
}

::tarnel::Error FromJson(const json::Value& v, IntakeResult& out) {
  if (auto e = json::Get(v, "job", out.Job)) return e;
  return json::Get(v, "duplicate_request", out.DuplicateRequest);
}

::tarnel::Error FromJson(const json::Value& v, ChunkedSession& out) {
  if (auto e = json::Get(v, "upload", out.Upload)) return e;
  if (auto e = json::Get(v, "chunk_bytes", out.ChunkBytes)) return e;
  if (auto e = json::Get(v, "chunks_total", out.ChunksTotal)) return e;
  return json::Get(v, "job", out.Job);
}

::tarnel::Error FromJson(const json::Value& v, ChunkReply& out) {
  if (auto e = json::Get(v, "received", out.Received)) return e;
  return json::Get(v, "missing", out.Missing);
}

::tarnel::Error FromJson(const json::Value& v, JobsReply& out) {
  if (auto e = json::Get(v, "jobs", out.Jobs)) return e;
  return json::Get(v, "server_time", out.ServerTime);
}

json::Ordered ToJson(const JobChannel& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "uuid", r.UUID);
  json::Put(o, "name", r.Name);
  return o;
}

json::Ordered ToJson(const JobStep& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "step", r.Step);
  json::Put(o, "outcome", r.Outcome);
  json::PutOmitEmpty(o, "detail", r.Detail);
  json::Put(o, "at", r.At);
  return o;
}

json::Ordered ToJson(const Job& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "uuid", r.UUID);
  json::Put(o, "status", r.Status);
  json::Put(o, "file_name", r.FileName);
  json::Put(o, "bytes", r.Bytes);
  json::Put(o, "sha256", r.SHA256);
  json::Put(o, "source", r.Source);
  json::Put(o, "source_ref", r.SourceRef);
  json::Put(o, "client_ref", r.ClientRef);
  json::Put(o, "channel", r.Channel);
  json::Put(o, "message", r.Message);
  json::Put(o, "error", r.Error);
  // Result is a plain JSON value that a caller may have set to something else; writing an empty
  // object in that case keeps the output readable by FromJson, which accepts an object there.
  json::Put(o, "result", r.Result.is_object() ? r.Result : json::Value::object());
  json::Put(o, "steps", r.Steps);
  json::Put(o, "parent", r.Parent);
  json::Put(o, "received_at", r.ReceivedAt);
  json::Put(o, "finished_at", r.FinishedAt);
  return o;
}

json::Ordered ToJson(const IntakeResult& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "job", r.Job);
  json::Put(o, "duplicate_request", r.DuplicateRequest);
  return o;
}

// ---- endpoints ----------------------------------------------------------------

Result<IntakeResult> Send(const Context& ctx, const Client& client, const IntakeMeta& meta,
                          const std::string& file_name, int64_t /*size*/, const OpenFunc& open) {
  if (meta.Channel.empty()) return Fail(NewError("api: Send needs a channel"));
  std::vector<FormField> fields;
  // Leaves a part out when its value is empty, so the form names just what the caller set.
  auto add = [&](const char* name, const std::string& value) {
    if (!value.empty()) fields.push_back({.Name = name, .Value = value});
  };
  add("channel", meta.Channel);
  add("source", meta.Source);
  add("source_ref", meta.SourceRef);
  add("client_ref", meta.ClientRef);
  add("sha256", meta.SHA256);
  // A form carries text, so the flag is sent as "1"; StartChunked sends the same flag as a JSON
  // true.
  if (meta.Force) fields.push_back({.Name = "force", .Value = "1"});
  if (meta.Fields) {
    for (const auto& [key, value] : *meta.Fields) {
      // Answers bypass add on purpose of the form's content: an empty or null answer is still
      // sent, as an empty part. A key "copies" with the value 3.0 becomes the part
      // "fields[copies]" with the text "3".
      fields.push_back({.Name = "fields[" + key + "]", .Value = fieldText(value)});
    }
  }
  auto rep = client.doRequest(
      ctx, {.Method = "POST",
            .Path = "intake",
            .Body = formBody(std::move(fields), "file", file_name, "application/octet-stream", open),
            .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  return decodeAs<IntakeResult>(*rep);
}

Result<ChunkedSession> StartChunked(const Context& ctx, const Client& client, const IntakeMeta& meta,
                                    const std::string& file_name, int64_t size) {
  // The hash is required here, though Send treats it as optional; both checks end the call before
  // any request is made.
  if (meta.Channel.empty() || meta.SHA256.empty()) {
    return Fail(NewError("api: StartChunked needs a channel and the sha256"));
  }
  // json::Value keeps its keys sorted, which is the order this body is written in.
  json::Value body = json::Value::object();
  body["channel"] = meta.Channel;
  body["file_name"] = file_name;
  body["bytes"] = size;
  body["sha256"] = meta.SHA256;
  if (!meta.Source.empty()) body["source"] = meta.Source;
  if (!meta.SourceRef.empty()) body["source_ref"] = meta.SourceRef;
  if (!meta.ClientRef.empty()) body["client_ref"] = meta.ClientRef;
  // An unset Fields leaves the key out, while an empty map is sent as an empty object. Values keep
  // their JSON types here and do not pass through fieldText as they do in the form.
  if (meta.Fields) {
    json::Value f = json::Value::object();
    for (const auto& [key, value] : *meta.Fields) f[key] = value;
    body["fields"] = std::move(f);
  }
  if (meta.Force) body["force"] = true;
  auto rep = client.doRequest(ctx, {.Method = "POST",
                                    .Path = "intake/chunks",
                                    .Body = jsonBody(json::ToOrdered(body)),
                                    .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  return decodeAs<ChunkedSession>(*rep);
}

Result<ChunkReply> PutChunk(const Context& ctx, const Client& client, const std::string& upload,
                            int64_t number, std::string_view bytes) {
  // The lambda holds a view, not a copy, so the bytes must stay unchanged until doRequest returns.
  // SendChunked meets this by reading the next piece into the shared buffer after PutChunk is
  // done.
  BodyProducer body = [bytes]() -> Result<Body> {
    Body b;
    b.ContentType = "application/octet-stream";
    b.Length = static_cast<int64_t>(bytes.size());
    b.Stream = ViewReader(bytes);  // the caller holds the piece: read in place on every attempt
    return b;
  };
  // The piece number is part of the path, so a repeated attempt addresses the same piece and does
  // not add another.
  auto rep =
      client.doRequest(ctx, {.Method = "PUT",
                             .Path = "intake/chunks/" + escapePath(upload) + "/" + std::to_string(number),
                             .Body = std::move(body),
                             .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  return decodeAs<ChunkReply>(*rep);
}

Result<IntakeResult> FinishChunked(const Context& ctx, const Client& client, const std::string& upload) {
  auto rep = client.doRequest(ctx, {.Method = "POST",
                                    .Path = "intake/chunks/" + escapePath(upload) + "/finish",
                                    .Flags = kAuthIdempotent});
  if (!rep) {
    const Error* e = As<Error>(rep.error());
    if (e && e->Status == 409) {
      // The list stays empty when the body is not a JSON object, and the 409 is still reported as
      // missing pieces.
      std::vector<int64_t> missing;
      if (auto v = json::Parse(e->Body); v && v->is_object()) {
        // A failed read may have stored some numbers already; clearing them avoids passing on half
        // a list.
        if (json::Get(*v, "missing", missing)) missing.clear();
      }
      return Fail(NewMissingChunksError(std::move(missing)));
    }
    // Other failures go back unchanged, which lets SendChunked still recognise ErrRejected.
    return Fail(rep.error());
  }
  return decodeAs<IntakeResult>(*rep);
}

Result<api::Job> GetJob(const Context& ctx, const Client& client, const std::string& uuid) {
  auto rep = client.doRequest(
      ctx, {.Method = "GET", .Path = "intake/" + escapePath(uuid), .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  // The job sits under the reply's "job" member, so the body is parsed first and that member
  // decoded from it.
  json::Value v;
  if (::tarnel::Error e = decodeValue(*rep, v)) return Fail(e);
  api::Job job;
  if (::tarnel::Error e = json::Get(v, "job", job)) return Fail(e);
  return job;
}

Result<JobsReply> Jobs(const Context& ctx, const Client& client, SysTime since) {
  Query query;
  // A zero time means no cursor, and the parameter is then left out entirely. Otherwise the time
  // is written in UTC, whatever the local zone.
  if (!timeutil::IsZero(since)) query["since"] = {timeutil::FormatRFC3339(since, timeutil::Zone::UTC)};
  auto rep =
      client.doRequest(ctx, {.Method = "GET", .Path = "jobs", .Query = query, .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  return decodeAs<JobsReply>(*rep);
}

// ---- the upload in pieces -------------------------------------------------------

Result<IntakeResult> SendChunked(const Context& ctx, const Client& client, const IntakeMeta& meta,
                                 const std::string& file_name, int64_t size, const std::string& path) {
  // Finishes answered "rejected" repeated at once, and finishes answered with
  // missing pieces before the upload gives up.
  constexpr int kRejectRepeats = 2;
  constexpr int kMissingRounds = 3;

  auto session = StartChunked(ctx, client, meta, file_name, size);
  if (!session) return Fail(session.error());
  // Without an upload id there is nothing to send to. A job in its place means the file is already
  // known, so it is returned as a duplicate before the local file is even opened; without a job
  // the reply is unusable.
  if (session->Upload.empty()) {
    if (session->Job) return IntakeResult{.Job = *session->Job, .DuplicateRequest = true};
    return Fail(Errorf("api: the Tarnel opened no upload for %s", file_name));
  }
  // This refers into session, which therefore has to live until the function ends.
  const std::string& upload = session->Upload;
  const int64_t chunk = session->ChunkBytes;
  // Checked before the value is used as a divisor in piecesFor and as the upper bound of the
  // buffer.
  if (chunk < 1 || chunk > kMaxChunkBytes) {
    return Fail(Errorf("api: the Tarnel asked for pieces of %d bytes for upload %s (allowed: 1 to %d)", chunk,
                       upload, kMaxChunkBytes));
  }
  const int64_t total = session->ChunksTotal;
  // Both sides must cut the file alike, or piece numbers would mean different bytes. For 10 bytes
  // in pieces of 4 the server must say 3; for an empty file it must say 0, and the code goes
  // straight to finishing.
  if (total != piecesFor(size, chunk)) {
    return Fail(Errorf("api: the Tarnel counts %d pieces of %d bytes for the %d bytes of upload %s", total,
                       chunk, size, upload));
  }

  PieceFile file(path, size, chunk);
  if (::tarnel::Error e = file.Open()) return Fail(e);
  // Reads and sends one piece. The list of missing pieces in the reply is not looked at; the
  // answer to the finish decides what is sent again.
  auto sendPiece = [&](int64_t n) -> ::tarnel::Error {
    auto bytes = file.Piece(n);
    if (!bytes) return bytes.error();
    auto rep = PutChunk(ctx, client, upload, n, *bytes);
    if (!rep) return rep.error();
    return {};
  };
  for (int64_t n = 0; n < total; ++n) {
    if (::tarnel::Error e = sendPiece(n)) return Fail(e);
  }

  // The two limits are counted apart over the whole loop, and neither count is reset by the other
  // kind of answer.
  int rejects = 0;
  int missing_rounds = 0;
  for (;;) {
    auto result = FinishChunked(ctx, client, upload);
    if (result) return result;
    const ::tarnel::Error& err = result.error();
    // The first two rejections finish again at once. A third fails this test, is not a
    // MissingChunksError either, and so is returned to the caller as it came.
    if (Is(err, ErrRejected) && rejects < kRejectRepeats) {
      ++rejects;
      continue;
    }
    const MissingChunksError* missing = As<MissingChunksError>(err);
    if (!missing) return result;
    // The count goes up before the test, so the first two answers with missing pieces lead to a
    // resend and the third ends the upload.
    if (++missing_rounds >= kMissingRounds) {
      return Fail(
          Errorf("api: upload %s still lacks pieces after %d finishes (%v)", upload, kMissingRounds, err));
    }
    // The set sorts the numbers and drops repeats: 5, 2, 5 becomes 2, 5. An empty list sends
    // nothing and simply finishes again.
    std::set<int64_t> again(missing->Missing.begin(), missing->Missing.end());
    // The whole list is checked before anything is resent. With 3 pieces, 0 to 2 are valid;
    // another number would give an offset outside the file.
    for (int64_t n : again) {
      if (n < 0 || n >= total) {
        return Fail(Errorf("api: the Tarnel asks for piece %d of upload %s, which has %d", n, upload, total));
      }
    }
    for (int64_t n : again) {
      if (::tarnel::Error e = sendPiece(n)) return Fail(e);
    }
  }
}

}  // namespace tarnel::api
