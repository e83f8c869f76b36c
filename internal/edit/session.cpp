/*
 * Gives sessions their JSON form, with keys in the order they are put, and turns errors into text
 * for the person.
 */
#include "internal/edit/edit.hpp"

namespace tarnel::edit {

json::Ordered Session::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "id", ID);
  json::Put(o, "ref", Ref);
  json::Put(o, "title", Title);
  json::Put(o, "file_name", FileName);
  json::Put(o, "path", Path);
  json::Put(o, "version", Version);
  json::Put(o, "can_save", CanSave);
  json::PutOmitEmpty(o, "reason", Reason);
  json::Put(o, "state", State);
  json::PutOmitEmpty(o, "error", Error);
  json::Put(o, "started_at", StartedAt);
  json::Put(o, "saved_at", SavedAt);
  json::Put(o, "uploaded_at", UploadedAt);
  return o;
}

std::string friendly(const ::tarnel::Error& err) {
  // A message from the Tarnel is shown alone, without the surrounding error text; an empty one
  // falls back to that text.
  if (const auto* e = As<api::Error>(err); e != nullptr && !e->Message.empty()) return e->Message;
  return err.Text();
}

}  // namespace tarnel::edit
