// edit/{scheme}/{ref}: the description of a document to edit, its bytes, and
// the versions sent back (refused with the document's reason when it does not
// take versions). /_stub/edit adds a document for the program's users
// ({"file": {...}, "content": text}) and shows the documents with the
// versions they received.
#include <memory>
#include <mutex>

#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::stub {
namespace {

using json = nlohmann::json;

// content is the latest text. The text a document was created with is not among its versions,
// which hold only what was uploaded.
struct Document {
  json file;  // the EditableFile record
  std::string content;
  std::vector<std::string> versions;  // the content of each version received, in order
};

// Guarded by the Tarnel's state().mu.
struct Documents {
  std::map<std::string, Document> byRef;
};

// The documents of each stand-in, made with its routes. A stand-in made later
// at the address of one that is gone replaces that one's entry.
std::mutex registryMu;
// The entries are weak: the route handlers own the documents, and an entry expires when the last
// handler holding them is gone.
std::map<const Tarnel*, std::weak_ptr<Documents>> registry;

// Gives null when no routes were made for t or their documents are gone, so AddEditingRoutes has
// to run before AddEditable or EditVersions. The registry lock is released on return, before the
// callers take state().mu.
std::shared_ptr<Documents> documentsOf(const Tarnel& t) {
  std::lock_guard lock(registryMu);
  auto it = registry.find(&t);
  return it == registry.end() ? nullptr : it->second.lock();
}

// Scheme "doc" and ref "42" give "doc:42", the form of the map's keys. A document added with a ref
// of another form cannot be reached by the edit routes.
std::string refOf(const Request& r) {
  return r.Param("scheme") + ":" + r.Param("ref");
}

Response notFound() {
  return Response::Json(404, {{"message", "No such document."}});
}

// The caller holds state().mu, as for addLocked.
json describeAll(const Documents& docs) {
  json out = json::array();
  for (const auto& [ref, d] : docs.byRef) {
    out.push_back({{"file", d.file}, {"content", d.content}, {"versions", d.versions}});
  }
  return out;
}

// Fills in what the given record lacks. Values already there win, except "bytes", which is always
// taken from the content, and an empty "ref", which gets a new one.
std::string addLocked(Documents& docs, json file, std::string content) {
  if (!file.is_object()) file = json::object();
  std::string ref = file.value("ref", "");
  if (ref.empty()) ref = "doc:" + Tarnel::newUUID();
  file["ref"] = ref;
  if (!file.contains("title")) file["title"] = ref;
  if (!file.contains("file_name")) file["file_name"] = "documento.txt";
  if (!file.contains("mime")) file["mime"] = nullptr;
  file["bytes"] = content.size();
  if (!file.contains("version")) file["version"] = 1;
  if (!file.contains("can_save")) file["can_save"] = true;
  if (!file.contains("reason")) file["reason"] = nullptr;
  // Adding under a ref already in use replaces the document and forgets its versions.
  docs.byRef[ref] = Document{std::move(file), std::move(content), {}};
  return ref;
}

}  // namespace

std::string AddEditable(Tarnel& t, nlohmann::json file, std::string content) {
  auto docs = documentsOf(t);
  std::lock_guard lock(t.state().mu);
  return addLocked(*docs, std::move(file), std::move(content));
}

// Returns a copy made under the lock, so later uploads do not alter it. An unknown ref gives an
// empty list, just like a document without uploads.
std::vector<std::string> EditVersions(Tarnel& t, const std::string& ref) {
  auto docs = documentsOf(t);
  std::lock_guard lock(t.state().mu);
  auto it = docs->byRef.find(ref);
  return it == docs->byRef.end() ? std::vector<std::string>{} : it->second.versions;
}

void AddEditingRoutes(Tarnel& t) {
  // Each handler below captures this pointer by value, which keeps the documents alive after this
  // function returns.
  auto docs = std::make_shared<Documents>();
  {
    std::lock_guard lock(registryMu);
    registry[&t] = docs;
  }
  Server& s = t.Http();

  s.Handle("GET", "edit/{scheme}/{ref}", [&t, docs](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    auto it = docs->byRef.find(refOf(r));
    if (it == docs->byRef.end()) return notFound();
    return Response::Json(200, {{"file", it->second.file}});
  });
  s.Handle("GET", "edit/{scheme}/{ref}/file", [&t, docs](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    std::lock_guard lock(t.state().mu);
    auto it = docs->byRef.find(refOf(r));
    if (it == docs->byRef.end()) return notFound();
    return Response::Text(200, it->second.content, "application/octet-stream");
  });
  s.Handle("POST", "edit/{scheme}/{ref}/versions", [&t, docs](const Request& r) {
    if (!t.authorized(r)) return Tarnel::unauthorized();
    const Part* part = r.FormPart("file");
    // A plain form field called "file" has no file name and is refused like a missing one. This
    // test precedes the lookup, so a bad upload to an unknown document gets 422, not 404.
    if (part == nullptr || part->FileName.empty()) {
      return Response::Json(422,
                            {{"message", "The file is required."}, {"errors", {{"file", {"required"}}}}});
    }
    std::lock_guard lock(t.state().mu);
    auto it = docs->byRef.find(refOf(r));
    if (it == docs->byRef.end()) return notFound();
    Document& d = it->second;
    if (!d.file.value("can_save", false)) {
      // The reason is null unless one was given with the document, and the general message then
      // takes its place.
      json reason = d.file.value("reason", json());
      return Response::Json(
          403, {{"message", reason.is_string() ? reason : json("You may not change this document.")}});
    }
    // Data holds at most the bytes kept in memory, while "bytes" below is set from Size, the count
    // of all that arrived.
    d.content = part->Data;
    d.versions.push_back(part->Data);
    // A document added without a version starts at 1, so its first upload is answered with 2.
    int64_t version = d.file.value("version", int64_t{0}) + 1;
    d.file["version"] = version;
    d.file["bytes"] = part->Size;
    return Response::Json(201, {{"version", version}});
  });

  s.Handle("GET", "/_stub/edit", [&t, docs](const Request&) {
    std::lock_guard lock(t.state().mu);
    return Response::Json(200, describeAll(*docs));
  });
  s.Handle("POST", "/_stub/edit", [&t, docs](const Request& r) {
    json in = r.Json();
    if (!in.is_object() || !in.value("file", json()).is_object()) {
      return Response::Json(422, {{"message", "Give {\"file\": {...}, \"content\": text}."}});
    }
    // Content that is not text is treated as empty, and does not fail the request.
    json content = in.value("content", json(""));
    std::lock_guard lock(t.state().mu);
    std::string ref = addLocked(*docs, in["file"], content.is_string() ? content.get<std::string>() : "");
    // addLocked has just stored this ref under the same lock, so the index finds the document and
    // does not insert an empty one.
    return Response::Json(201, {{"file", docs->byRef[ref].file}});
  });
}

}  // namespace tarnel::stub
