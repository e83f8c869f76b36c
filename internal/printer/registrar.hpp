// Registration of the virtual queues as printers of this computer's print
// system, and the note of every address registered (ports.json).
//
// On Windows each queue becomes a printer whose IPP port points at the
// loopback server (Add-Printer through PowerShell, with one elevated retry);
// Windows reports such a printer's port by name only, so ports.json holds the
// address each one was registered with. Elsewhere the queues are registered
// with CUPS through lpadmin when cupsd runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnel::printer {

// Registration of OS printers. `name` is a queue's OS printer name
// ("MORVIK_Tarnel"), `uri` its address in ipp form. Called from several
// tasks at once.
class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual Error Register(const Context& ctx, const std::string& name, const std::string& label,
                         const std::string& uri) = 0;
  // The address the printer is registered with; empty when there is none.
  virtual Result<std::string> RegisteredURI(const Context& ctx, const std::string& name) = 0;
  virtual Error Unregister(const Context& ctx, const std::string& name) = 0;
};

// This platform's registrar, noting addresses in ports.json of spool_dir
// (nowhere when it is empty).
std::shared_ptr<Registrar> NewOSRegistrar(const std::string& spool_dir);
// The Windows registrar (PowerShell), on any platform: tests run it against
// a stand-in PowerShell.
std::shared_ptr<Registrar> NewPowerShellRegistrar(const std::string& spool_dir);
// The CUPS registrar (lpadmin, lpstat): a raw queue per virtual queue.
std::shared_ptr<Registrar> NewCupsRegistrar();

// The names of this computer's printers other than the virtual printer's own;
// empty when they cannot be read.
std::vector<std::string> PhysicalPrinters(const Context& ctx);
std::vector<std::string> PowerShellPhysicalPrinters(const Context& ctx);
std::vector<std::string> CupsPhysicalPrinters(const Context& ctx);

inline constexpr std::string_view kPortsFile = "ports.json";

// ports.json: OS printer name -> the address it was registered with. Every
// operation reads the file anew; the lock makes each read-modify-write one
// step within the process, and the rename makes it one step for readers.
class portStore {
 public:
  explicit portStore(std::string path) : path_(std::move(path)) {}

  std::string Recall(const std::string& name);
  Error Remember(const std::string& name, const std::string& uri);
  void Forget(const std::string& name);

  const std::string& path() const { return path_; }

  // The file's text for a map: two-blank indent, sorted keys, no final line end.
  static std::string Encode(const std::map<std::string, std::string>& ports);

 private:
  std::map<std::string, std::string> load() const;
  Error save(const std::map<std::string, std::string>& ports) const;

  std::string path_;
  std::mutex mu_;
};

inline const Error ErrNowhereToWrite = NewError("printer: nowhere to write the ports down");

// The scripts of the Windows registrar, built from outside values by
// complete single-quoted literals.
namespace scripts {
// "MORVIK_Tarnel_x" -> "MORVIK Tarnel x".
std::string WindowsName(std::string_view os_name);
// The address Windows is given: the first "ipp://" turned into "http://".
std::string WindowsURI(std::string_view uri);
std::string Exists(std::string_view os_name);
std::string Register(std::string_view os_name, std::string_view uri);
std::string Unregister(std::string_view os_name);
std::string PortName(std::string_view os_name);
std::string Physical();
// The script run by an elevated PowerShell that receives `script` unchanged.
std::string Elevated(std::string_view script);
}  // namespace scripts

}  // namespace tarnel::printer
