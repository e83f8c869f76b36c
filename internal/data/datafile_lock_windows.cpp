// The write lock of a data file that every process of the agent respects: a
// named mutex per file, since a lock on the file itself would keep the
// rewrite from replacing it.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "internal/data/datafile_internal.hpp"

namespace tarnel::data {

tarnel::Result<int> lockAcross(const std::string& path) {
  std::wstring name = L"Local\\tarnel-data-" + std::to_wstring(std::hash<std::string>{}(path));
  HANDLE m = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (m == nullptr) return Fail(Errorf("no se pudo bloquear el archivo «%s»", path));
  DWORD r = ::WaitForSingleObject(m, 30000);
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
    ::CloseHandle(m);
    return Fail(NewError("otra escritura está guardando el archivo: vuelve a intentarlo"));
  }
  return static_cast<int>(reinterpret_cast<intptr_t>(m));
}

void unlockAcross(int handle) {
  auto m = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
  ::ReleaseMutex(m);
  ::CloseHandle(m);
}

}  // namespace tarnel::data
