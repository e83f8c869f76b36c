// How an elevated helper of the window's process (install-printer, fix-queue)
// says how its work went: a result file it writes and the window reads back,
// and the two errors of asking for administrator rights.
#pragma once

#include <filesystem>
#include <string>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnel::print {

// The agent has no way to ask for administrator rights here (no window).
inline const Error errNoElevation =
    NewError("este equipo no puede pedir permiso de administrador desde aquí: instálala con el servicio");
// The person declined the prompt; callers test for it by identity.
inline const Error ErrAdminDeclined =
    NewError("no se ha dado el permiso de administrador: no se ha instalado nada");

// {"ok":true} or {"ok":false,"error":"..."}.
struct InstallResult {
  bool OK = false;
  std::string Error;  // the whole text of the failure; left out when empty

  json::Ordered ToJson() const;
  static Result<InstallResult> FromJson(const json::Value& v);
};

// No error when the helper's result file at path says ok; else why not.
tarnel::Error ReadInstallResult(const std::filesystem::path& path);

}  // namespace tarnel::print
