/*
 * Converts a helper's result to and from JSON and reads its file as an Error, which is empty only
 * if the file can be read, decodes and says ok. Each other outcome has its own text.
 */
#include "internal/print/helper_result.hpp"

#include "internal/base/fsutil.hpp"

namespace tarnel::print {

json::Ordered InstallResult::ToJson() const {
  json::Ordered o = json::Ordered::object();
  o["ok"] = OK;
  json::PutOmitEmpty(o, "error", Error);
  return o;
}

Result<InstallResult> InstallResult::FromJson(const json::Value& v) {
  InstallResult r;
  // Inside InstallResult the name Error means the field, so the type needs its namespace.
  if (tarnel::Error e = json::Get(v, "ok", r.OK)) return Fail(e);
  if (tarnel::Error e = json::Get(v, "error", r.Error)) return Fail(e);
  return r;
}

tarnel::Error ReadInstallResult(const std::filesystem::path& path) {
  auto text = fsutil::ReadFile(path);
  if (!text) return NewError("la instalación con permisos de administrador no dejó resultado");
  auto r = json::DecodeText<InstallResult>(*text);
  if (!r) return NewError("la instalación con permisos de administrador dejó un resultado ilegible");
  if (r->OK) return {};
  if (r->Error.empty()) return NewError("la instalación falló sin decir por qué");
  return NewError(r->Error);
}

}  // namespace tarnel::print
