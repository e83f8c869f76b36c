// Bringing a file into a channel of the Tarnel and following what the Tarnel
// does with it: one multipart upload (Send), an upload in pieces
// (StartChunked, PutChunk, FinishChunked, driven end to end by SendChunked),
// one job (GetJob) and the account's jobs changed since a cursor (Jobs).
// Every request is authorised and idempotent: up to four attempts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnel::api {

// What accompanies an uploaded file. Fields are the answers to the channel's
// questions by key; unset when the caller has no answers at all.
struct IntakeMeta {
  std::string Channel{};
  std::string Source{};
  std::string SourceRef{};
  std::string ClientRef{};
  std::string SHA256{};
  std::optional<std::map<std::string, json::Value>> Fields{};
  bool Force = false;
};

struct JobChannel {
  std::string UUID{};
  std::string Name{};
};

struct JobStep {
  std::string Step{};
  std::string Outcome{};
  std::string Detail{};  // left out of the JSON when empty
  std::string At{};      // as the Tarnel wrote it
};

// One intake job as the Tarnel reports it. Optional fields are the ones the
// Tarnel may send as null.
struct Job {
  std::string UUID{};
  std::string Status{};  // "received", "processing", "done", "rejected", "error"
  std::string FileName{};
  int64_t Bytes = 0;
  std::string SHA256{};
  std::string Source{};
  std::optional<std::string> SourceRef{};
  std::optional<std::string> ClientRef{};
  std::optional<JobChannel> Channel{};
  std::optional<std::string> Message{};
  std::optional<std::string> Error{};
  json::Value Result = json::Value::object();
  std::vector<JobStep> Steps{};
  std::optional<std::string> Parent{};
  std::optional<SysTime> ReceivedAt{};
  std::optional<SysTime> FinishedAt{};

  // The Tarnel is done with the job: "done", "rejected" or "error".
  bool Final() const;
};

// The Tarnel's answer to a finished upload. DuplicateRequest: the Tarnel
// already had this upload and answers with the job it made then.
struct IntakeResult {
  api::Job Job{};
  bool DuplicateRequest = false;
};

// The answer to StartChunked. An empty Upload with a Job: the Tarnel already
// has the file.
struct ChunkedSession {
  std::string Upload{};
  int64_t ChunkBytes = 0;
  int64_t ChunksTotal = 0;
  std::optional<api::Job> Job{};
};

struct ChunkReply {
  int64_t Received = 0;
  std::vector<int64_t> Missing{};
};

struct JobsReply {
  std::vector<api::Job> Jobs{};
  SysTime ServerTime{};  // the cursor for the next call
};

// The largest piece this client holds in memory.
inline constexpr int64_t kMaxChunkBytes = int64_t{64} << 20;

// POST intake: a multipart form of the meta's fields and the file, streamed
// without a declared length. open is called on every attempt, so a retried
// upload reads the file again from its start. size is the caller's count of
// the file's bytes; it is not sent.
Result<IntakeResult> Send(const Context& ctx, const Client& client, const IntakeMeta& meta,
                          const std::string& file_name, int64_t size, const OpenFunc& open);

// POST intake/chunks: opens an upload in pieces.
Result<ChunkedSession> StartChunked(const Context& ctx, const Client& client, const IntakeMeta& meta,
                                    const std::string& file_name, int64_t size);

// PUT intake/chunks/{upload}/{number}: one piece's bytes, with their length.
Result<ChunkReply> PutChunk(const Context& ctx, const Client& client, const std::string& upload,
                            int64_t number, std::string_view bytes);

// POST intake/chunks/{upload}/finish. A 409 becomes a MissingChunksError
// listing the pieces the Tarnel lacks (none when the reply does not say).
Result<IntakeResult> FinishChunked(const Context& ctx, const Client& client, const std::string& upload);

// GET intake/{uuid}.
Result<api::Job> GetJob(const Context& ctx, const Client& client, const std::string& uuid);

// GET jobs: the account's jobs changed since the time (all of them when it is
// unset).
Result<JobsReply> Jobs(const Context& ctx, const Client& client, SysTime since);

// The whole upload in pieces of the file at path, whose size is given: start,
// every piece in order, then finishing, repeated at once twice more while the
// Tarnel rejects it (422) and after resending the pieces it says it lacks
// (409). A start that finds the file already known answers with that job as a
// duplicate. The Tarnel's piece size must lie between 1 byte and
// kMaxChunkBytes and its piece count match the size; an upload still lacking
// pieces after three finishes ends with an ordinary error, so that the
// caller's back-off applies.
Result<IntakeResult> SendChunked(const Context& ctx, const Client& client, const IntakeMeta& meta,
                                 const std::string& file_name, int64_t size, const std::string& path);

::tarnel::Error FromJson(const json::Value& v, JobChannel& out);
::tarnel::Error FromJson(const json::Value& v, JobStep& out);
::tarnel::Error FromJson(const json::Value& v, Job& out);
::tarnel::Error FromJson(const json::Value& v, IntakeResult& out);
::tarnel::Error FromJson(const json::Value& v, ChunkedSession& out);
::tarnel::Error FromJson(const json::Value& v, ChunkReply& out);
::tarnel::Error FromJson(const json::Value& v, JobsReply& out);

json::Ordered ToJson(const JobChannel& r);
json::Ordered ToJson(const JobStep& r);
json::Ordered ToJson(const Job& r);
json::Ordered ToJson(const IntakeResult& r);

// The plain text of an answer sent as a form field: texts as they are,
// numbers in decimal, booleans "true" or "false", null as nothing, anything
// else as compact JSON.
std::string fieldText(const json::Value& v);

}  // namespace tarnel::api
