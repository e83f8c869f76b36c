// The virtual printer's queue manager: the loopback IPP server, the general
// queue and one dedicated queue per channel that has a printer of its own,
// each registered as an OS printer, and the naming rules of the queues.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/printer/printer.hpp"
#include "internal/printer/registrar.hpp"
#include "internal/printer/tasks.hpp"

namespace tarnel::printer {

inline constexpr int kFirstPort = 63100;
inline constexpr int kPortsTried = 20;

// One queue as the window shows it.
struct QueueStatus {
  printer::Queue Queue;
  std::string URI;
  bool Registered = false;
  std::string Error;

  json::Ordered ToJson() const;
};

// Lower-cased, every run of characters other than a-z and 0-9 made one "-",
// and no "-" at either end.
std::string Slug(std::string_view text);
// Whether a registered address is the wanted one, ignoring blanks around,
// trailing slashes, letter case and the http form of an ipp address.
bool sameQueueURI(std::string_view registered, std::string_view wanted);
// The name under which a received document is sent: the job's name made safe
// for a file name, ending in the extension of the document's type (".pdf"
// for PDF and for what is not known).
std::string SpoolName(const Job& job);
// "MORVIK_Tarnel" for the general queue, "MORVIK_Tarnel_<slug>" for another.
std::string osName(std::string_view slug);

class Manager {
 public:
  // Set by the owner before Start.
  std::string SpoolDir;
  int Port = 0;  // first port tried, 0: 63100; after Start, the port in use
  std::string Token;
  std::shared_ptr<printer::Registrar> Registrar;  // unset: this platform's, with ports.json in SpoolDir
  Logger Log = Logger::Stderr();
  std::function<void(const Job&, const printer::Queue&)> OnJob;  // unset: documents are dropped
  std::function<void()> OnChange;                                // a round of registrations ended

  Manager();
  ~Manager();  // waits for the registrations under way and the server's tasks
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Picks the port, starts the server (it runs until ctx ends) and registers
  // the queues in the background. Returns the port.
  Result<int> Start(const Context& ctx);

  // Replaces the set of dedicated queues; the removed ones' OS printers go at once.
  void SetDedicated(const std::vector<printer::Queue>& queues);
  // Every queue, the general one first, then by label; asks the registrar.
  std::vector<QueueStatus> Status(const Context& ctx);
  std::string URI(std::string_view slug) const;

  // Removes and registers again every queue's OS printer, before returning.
  void Repair(const Context& ctx);
  // Removes every queue's OS printer, before returning, once the registrations
  // under way have ended; none follows (the manager is being stopped). The
  // queues stay.
  void RemoveAll(const Context& ctx);

 private:
  void job(const Job& j);
  void apply();
  void ensure(const Context& ctx, const printer::Queue& q);
  void setErr(const std::string& slug, const std::string& text);
  // The text without the queue token: what a log line may show.
  std::string redact(std::string_view text) const;

  mutable std::mutex mu_;
  std::unique_ptr<Server> server_;
  std::map<std::string, printer::Queue> queues_;
  std::map<std::string, std::string> errs_;
  std::map<std::string, bool> inFlight_;
  bool running_ = false;
  Context ctx_;  // the start's: registrations in the background end with it
  Tasks tasks_;  // the background registrations
};

}  // namespace tarnel::printer
