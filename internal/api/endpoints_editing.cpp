/*
 * Turns a document reference into a server path and runs one of three requests on it: reading the
 * description, streaming the bytes out, or posting a new version. Each request starts with
 * editPath, which relies on splitRef, so a malformed reference comes back as an error before the
 * client is used. Description and upload take their result from one named member of the reply,
 * while a download delivers through the caller's sink and returns just an error.
 */
#include "internal/api/endpoints_editing.hpp"

#include "internal/api/endpoints_json.hpp"

namespace tarnel::api {

::tarnel::Error FromJson(const json::Value& v, EditableFile& out) {
  return detail::KeyReader{v}("ref", out.Ref)("title", out.Title)("file_name", out.FileName)(
             "mime", out.Mime)("bytes", out.Bytes)("version", out.Version)("can_save", out.CanSave)(
             "reason", out.Reason)
      .err;
}

json::Ordered ToJson(const EditableFile& r) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "ref", r.Ref);
  json::Put(o, "title", r.Title);
  json::Put(o, "file_name", r.FileName);
  json::Put(o, "mime", r.Mime);
  json::Put(o, "bytes", r.Bytes);
  json::Put(o, "version", r.Version);
  json::Put(o, "can_save", r.CanSave);
  json::Put(o, "reason", r.Reason);
  return o;
}

Result<std::pair<std::string, std::string>> splitRef(std::string_view ref) {
  size_t colon = ref.find(':');
  // The npos test has to come first, because the two others treat colon as a real position. For
  // "doc:" the colon is at 3 and the size is 4, so 3 + 1 == 4 refuses the empty right side.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == ref.size()) {
    return Fail(Errorf("api: «%s» is not a scheme:reference", ref));
  }
  // Both halves are copied into strings, so the result does not depend on the memory behind ref.
  // Later colons stay in the second half: "doc:a:b" gives "doc" and "a:b".
  return std::pair<std::string, std::string>(ref.substr(0, colon), ref.substr(colon + 1));
}

namespace {

// "edit/{scheme}/{ref}" with each part escaped as one path segment.
Result<std::string> editPath(std::string_view ref) {
  auto parts = splitRef(ref);
  if (!parts) return Fail(parts.error());
  // The halves are escaped before they are joined; a slash inside the reference would otherwise
  // add a path segment and address another route.
  return "edit/" + escapePath(parts->first) + "/" + escapePath(parts->second);
}

}  // namespace

Result<EditableFile> DescribeEditable(const Context& ctx, const Client& c, std::string_view ref) {
  auto path = editPath(ref);
  if (!path) return Fail(path.error());
  auto rep = c.doRequest(ctx, {.Method = "GET", .Path = *path, .Flags = kAuthIdempotent});
  if (!rep) return Fail(rep.error());
  return detail::decodeUnder<EditableFile>(*rep, "file");
}

::tarnel::Error DownloadEditable(const Context& ctx, const Client& c, std::string_view ref,
                                 const Sink& sink) {
  auto path = editPath(ref);
  if (!path) return path.error();
  return detail::noResult(
      c.doRequest(ctx, {.Method = "GET", .Path = *path + "/file", .Flags = kAuthIdempotent, .Sink = sink}));
}

Result<int64_t> UploadVersion(const Context& ctx, const Client& c, std::string_view ref,
                              const std::string& file_name, const OpenFunc& open) {
  auto path = editPath(ref);
  if (!path) return Fail(path.error());
  // Unlike the two GETs, this request does not carry the idempotent flag: each accepted POST makes
  // a new version, so an attempt that was answered, even with a 500, is not repeated.
  auto rep = c.doRequest(ctx, {.Method = "POST",
                               .Path = *path + "/versions",
                               .Body = formBody({}, "file", file_name, "application/octet-stream", open),
                               .Flags = kAuthRetryTransport});
  if (!rep) return Fail(rep.error());
  return detail::decodeUnder<int64_t>(*rep, "version");
}

}  // namespace tarnel::api
