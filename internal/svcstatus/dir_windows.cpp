/*
 * Works out the machine-wide status folder afresh on each call, taking the environment value as
 * UTF-8 so non-ASCII paths keep their characters.
 */
#include "internal/base/fsutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/svcstatus/svcstatus.hpp"

namespace tarnel::svcstatus {

std::filesystem::path Dir() {
  const std::string v = sysenv::Getenv("PROGRAMDATA");
  const std::filesystem::path base =
      v.empty() ? std::filesystem::path(L"C:\\ProgramData") : fsutil::FromUtf8(v);
  return base / kFolderName;
}

}  // namespace tarnel::svcstatus
