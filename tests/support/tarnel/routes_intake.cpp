// intake (one multipart request), intake/chunks (start, pieces, finish),
// intake/{uuid} and jobs. A repeated client reference gets the job made the
// first time, marked as a duplicate.
#include "internal/crypto/crypto.hpp"
#include "tests/support/tarnel/fields.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::stub {
namespace {

// The message goes out twice: once at the top and once in a list under the field's name.
// rejected("file", "Bad") gives {"message": "Bad", "errors": {"file": ["Bad"]}} with status 422.
Response rejected(const std::string& field, const std::string& message) {
  return Response::Json(422, {{"message", message}, {"errors", {{field, {message}}}}});
}

// The channel record of a job, or an error text when the Tarnel publishes
// channels and this is none of them.
std::optional<nlohmann::json> channelFor(const State& st, const std::string& uuid) {
  // A missing, non-array or empty list counts as no channels published. Then any id passes and
  // doubles as the name: "abc" becomes {"uuid": "abc", "name": "abc"}. The caller must hold st.mu.
  auto it = st.published.find("channels");
  if (it == st.published.end() || !it->is_array() || it->empty()) {
    return nlohmann::json{{"uuid", uuid}, {"name", uuid}};
  }
  for (const auto& c : *it) {
    if (c.value("uuid", "") == uuid) return nlohmann::json{{"uuid", uuid}, {"name", c.value("name", "")}};
  }
  // Channels are published and none has this uuid. Callers get nullopt, not a text, and choose the
  // answer themselves.
  return std::nullopt;
}

const nlohmann::json* byClientRef(const State& st, const std::string& ref) {
  if (ref.empty()) return nullptr;
  for (const auto& j : st.jobs) {
    if (j.value("client_ref", nlohmann::json()).is_string() && j["client_ref"] == ref) return &j;
  }
  return nullptr;
}

// Turns an empty text into JSON null, so a job without a client reference holds null there and
// fails the is_string test in byClientRef.
nlohmann::json nullable(const std::string& s) {
  return s.empty() ? nlohmann::json() : nlohmann::json(s);
}

// Builds the record, appends it to st.jobs and returns a copy for the reply. The caller must hold
// st.mu and have done its checks, the duplicate lookup included, since nothing is tested here.
nlohmann::json makeJob(State& st, const nlohmann::json& channel, const std::string& file_name, int64_t bytes,
                       const std::string& sha256, const std::string& source, const std::string& source_ref,
                       const std::string& client_ref) {
  // One reading of the clock serves both received_at and updated_at, so the two are equal in a new
  // job.
  std::string now = Tarnel::now();
  nlohmann::json job = {{"uuid", Tarnel::newUUID()},
                        {"status", "received"},
                        {"file_name", file_name},
                        {"bytes", bytes},
                        {"sha256", sha256},
                        {"source", source},
                        {"source_ref", nullable(source_ref)},
                        {"client_ref", nullable(client_ref)},
                        {"channel", channel},
                        {"message", nullptr},
                        {"error", nullptr},
                        {"result", nlohmann::json::object()},
                        {"steps", nlohmann::json::array()},
                        {"parent", nullptr},
                        {"received_at", now},
                        {"finished_at", nullptr},
                        {"updated_at", now}};
  st.jobs.push_back(job);
  return job;
}

// Lists the numbers from 0 to chunks_total - 1 that have no piece yet. With 4 pieces expected and
// 0 and 2 stored, the result is [1, 3]. An upload of 0 pieces gives an empty list, which counts as
// complete.
nlohmann::json missingOf(const State::Upload& up) {
  nlohmann::json missing = nlohmann::json::array();
  for (int64_t i = 0; i < up.chunks_total; ++i) {
    if (!up.pieces.count(i)) missing.push_back(i);
  }
  return missing;
}

}  // namespace

void AddIntakeRoutes(Tarnel& t) {
  Server& s = t.Http();

  s.Handle("POST", "intake", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    if (!r.MultipartError.empty()) return rejected("file", "The form could not be read: " + r.MultipartError);
    // Reads a plain form field. A part that carries a file name is an upload, not a text, and
    // reads as empty, the same as a missing part.
    auto field = [&](const char* name) {
      const Part* p = r.FormPart(name);
      return p && p->FileName.empty() ? p->Data : std::string();
    };
    const Part* file = r.FormPart("file");
    // The reverse of the field rule: a "file" part without a file name is a text and counts as
    // missing.
    if (!file || file->FileName.empty()) return rejected("file", "The file field is required.");
    std::string channel = field("channel");
    if (channel.empty()) return rejected("channel", "The channel field is required.");
    std::string sha = field("sha256");
    // Compared only when both digests are there. The match is exact, so a difference in letter
    // case is refused too.
    if (!sha.empty() && !file->SHA256.empty() && sha != file->SHA256) {
      return rejected("sha256", "The file does not match its sha256.");
    }
    State& st = t.state();
    // Held from the channel check through makeJob, so two requests with the same client reference
    // can't both find no duplicate and make two jobs.
    std::lock_guard lock(st.mu);
    auto ch = channelFor(st, channel);
    if (!ch) return rejected("channel", "The selected channel is invalid.");
    std::string ref = field("client_ref");
    // Only the exact text "1" skips the duplicate lookup. Otherwise a known reference gets the
    // earlier job with status 200 instead of 201.
    if (field("force") != "1") {
      if (const nlohmann::json* dup = byClientRef(st, ref)) {
        return Response::Json(200, {{"job", *dup}, {"duplicate_request", true}});
      }
    }
    nlohmann::json job = makeJob(st, *ch, file->FileName, file->Size, sha.empty() ? file->SHA256 : sha,
                                 field("source"), field("source_ref"), ref);
    return Response::Json(201, {{"job", job}, {"duplicate_request", false}});
  });

  s.Handle("POST", "intake/chunks", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    nlohmann::json in = r.Json();
    if (!in.is_object()) return rejected("file_name", "The request is not a JSON object.");
    if (TextField(in, "channel").empty()) return rejected("channel", "The channel field is required.");
    if (TextField(in, "sha256").empty()) return rejected("sha256", "The sha256 field is required.");
    // 1.5, "10" and -1 are refused, while 0 is allowed and leads to an upload with no pieces.
    if (!in.contains("bytes") || !in["bytes"].is_number_integer() || in["bytes"].get<int64_t>() < 0) {
      return rejected("bytes", "The bytes field must be a whole number.");
    }
    State& st = t.state();
    std::lock_guard lock(st.mu);
    if (!channelFor(st, TextField(in, "channel")))
      return rejected("channel", "The selected channel is invalid.");
    // In JSON only the value true forces a new job; "1" or 1 doesn't.
    if (!(in.contains("force") && in["force"] == true)) {
      if (const nlohmann::json* dup = byClientRef(st, TextField(in, "client_ref"))) {
        // A duplicate needs no transfer, so the upload id is empty and the piece count is 0. The
        // caller reads the finished answer from "job".
        return Response::Json(200, {{"upload", ""}, {"chunk_bytes", 0}, {"chunks_total", 0}, {"job", *dup}});
      }
    }
    State::Upload up;
    // The whole request is kept, because the finish step builds the job from it and the piece step
    // reads "bytes" from it.
    up.meta = in;
    // Without a positive seed value, pieces are 8 << 20 = 8388608 bytes.
    up.chunk_bytes = st.seed.ChunkBytes > 0 ? st.seed.ChunkBytes : (8 << 20);
    int64_t bytes = in["bytes"].get<int64_t>();
    // Division rounded up, so a short remainder gets its own piece. With pieces of 4 bytes, 10
    // bytes give (10 + 3) / 4 = 3, 8 bytes give 2 and 0 bytes give 0.
    up.chunks_total = (bytes + up.chunk_bytes - 1) / up.chunk_bytes;
    std::string id = "up-" + std::to_string(st.next_id++);
    nlohmann::json reply = {
        {"upload", id}, {"chunk_bytes", up.chunk_bytes}, {"chunks_total", up.chunks_total}};
    st.uploads[id] = std::move(up);
    return Response::Json(201, reply);
  });

  s.Handle("PUT", "intake/chunks/{upload}/{number}", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    State& st = t.state();
    std::lock_guard lock(st.mu);
    auto it = st.uploads.find(r.Param("upload"));
    if (it == st.uploads.end()) return Response::Json(404, {{"message", "No such upload."}});
    State::Upload& up = it->second;
    // Stays -1 when the text is no number or is too large for stoll, and so fails the range check
    // below. The used count catches trailing text: "12x" parses as 12 but uses 2 of 3 characters.
    int64_t n = -1;
    try {
      size_t used = 0;
      n = std::stoll(r.Param("number"), &used);
      if (used != r.Param("number").size()) n = -1;
    } catch (const std::exception&) {
    }
    if (n < 0 || n >= up.chunks_total) return rejected("number", "The piece number is out of range.");
    int64_t total = up.meta["bytes"].get<int64_t>();
    // Pieces before the last must be full and the last holds the rest. For 10 bytes in pieces of
    // 4, pieces 0 and 1 want 4 bytes and piece 2 wants 10 - 2 * 4 = 2.
    int64_t want = n + 1 < up.chunks_total ? up.chunk_bytes : total - n * up.chunk_bytes;
    if (r.BodySize != want) {
      return rejected("chunk",
                      "Piece " + std::to_string(n) + " must hold " + std::to_string(want) + " bytes.");
    }
    // Pieces may come in any order, and sending a number again replaces the earlier bytes.
    up.pieces[n] = r.Body;
    return Response::Json(200, {{"received", up.pieces.size()}, {"missing", missingOf(up)}});
  });

  s.Handle("POST", "intake/chunks/{upload}/finish", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    State& st = t.state();
    std::lock_guard lock(st.mu);
    auto it = st.uploads.find(r.Param("upload"));
    if (it == st.uploads.end()) return Response::Json(404, {{"message", "No such upload."}});
    State::Upload& up = it->second;
    nlohmann::json missing = missingOf(up);
    // The upload stays in place on 409, so the caller can send the listed pieces and finish again.
    if (!missing.empty())
      return Response::Json(409, {{"message", "Pieces are missing."}, {"missing", missing}});
    crypto::Sha256 sha;
    // The digest is of the whole file, so it depends on up.pieces being walked in ascending
    // number, whatever order the pieces came in.
    for (const auto& [n, data] : up.pieces) sha.Update(data);
    std::string got = sha.FinalHex();
    // A mismatch also keeps the upload, so a wrong piece can be sent again.
    if (got != TextField(up.meta, "sha256")) return rejected("sha256", "The file does not match its sha256.");
    // The channel was checked at the start but the published list may have changed since. If it is
    // gone, the job is still made, with a null channel.
    auto ch = channelFor(st, TextField(up.meta, "channel"));
    nlohmann::json job = makeJob(st, ch ? *ch : nlohmann::json(), TextField(up.meta, "file_name"),
                                 up.meta["bytes"].get<int64_t>(), got, TextField(up.meta, "source"),
                                 TextField(up.meta, "source_ref"), TextField(up.meta, "client_ref"));
    // Erased last, since up refers into this entry and makeJob reads its meta.
    st.uploads.erase(it);
    return Response::Json(201, {{"job", job}, {"duplicate_request", false}});
  });

  s.Handle("GET", "intake/{uuid}", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    auto job = t.Job(r.Param("uuid"));
    if (!job) return Response::Json(404, {{"message", "No such job."}});
    return Response::Json(200, {{"job", *job}});
  });

  s.Handle("GET", "jobs", [&t](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::string since = r.Query("since");
    nlohmann::json out = nlohmann::json::array();
    for (const auto& j : t.Jobs()) {
      // Compared as text, so it follows time only as far as the timestamps sort that way. The
      // bound is inclusive: a job updated exactly at since is returned again. Without since, all
      // jobs are returned.
      if (since.empty() || j.value("updated_at", "") >= since) out.push_back(j);
    }
    return Response::Json(200, {{"jobs", out}, {"server_time", Tarnel::now()}});
  });
}

}  // namespace tarnel::stub
