// The virtual printer's IPP server: a loopback HTTP/1.1 endpoint that accepts
// the IPP requests of this computer's print system for one or more queues,
// spools every document unchanged and hands each finished job to its owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/ipp/ipp_codec.hpp"

namespace tarnel::printer {

// IPP job states the server gives out.
inline constexpr int32_t kJobPending = 3;
inline constexpr int32_t kJobCompleted = 9;

// One job received in this run of a server (a plain value, copied when handed on).
struct Job {
  int32_t ID = 0;
  std::string Queue;
  std::string Name;
  std::string User;
  std::string Format;   // declared by the creating request, or a later Send-Document
  std::string Sniffed;  // found in the document's first bytes
  int64_t Bytes = 0;    // document bytes written to the spool file
  std::string Path;     // full path of the spool file
  SysTime ReceivedAt{};
  std::string Compression;  // declared; the document is stored as received
  int32_t State = kJobPending;
};

// The queue manager's description of one virtual queue.
struct Queue {
  std::string Slug;  // "general" for the general queue
  std::string Label;
  std::string Channel;  // empty for "general"
  bool Dedicated = false;
};

// A log function taking one finished line (without its line end).
using LogFunc = std::function<void(const std::string& line)>;

// The process's standard logger: the line on standard error after the local
// date and time ("2026/12/15 08:01:47 ...").
void StdLog(const std::string& line);

// The document formats announced when a server is given none.
const std::vector<std::string>& DefaultFormats();

// The printer URI of a queue as handed to clients, for a request that named
// host (the Host header, or the server's address when it had none).
std::string PrinterURI(std::string_view host, std::string_view slug, std::string_view token);

// Appends the Get-Printer-Attributes answer of one queue, its 124 attributes
// in their fixed order, to group. `now` is the time of the request.
void PrinterAttributes(ipp::Group& group, const std::string& printer_uri, const std::string& label,
                       const std::vector<std::string>& formats, SysTime started, SysTime now);

class Server {
 public:
  // Set by the creator before Start.
  std::string Addr;                  // "127.0.0.1:63100" when empty; loopback only
  std::string SpoolDir;              // folder of the spool files
  std::vector<std::string> Queues;   // slugs served; {"general"} when empty
  std::string Token;                 // every queue path ends with it; empty: paths without one
  std::vector<std::string> Formats;  // DefaultFormats() when empty
  std::function<void(Job)> OnJob;    // each job whose document arrived, in a task of its own
  LogFunc Logf;                      // StdLog when unset
  int64_t MaxDocumentBytes = 0;      // 512 MiB when 0 or less; a larger document is refused

  Server();
  ~Server();  // stops serving and waits for every task of the server, OnJob's included
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Fills the defaults, creates the spool folder, listens and serves until
  // ctx ends (then stops gracefully within 3 seconds). A listen failure is
  // returned as it came.
  Error Start(const Context& ctx);

  // Sets the queues to "general" followed by the new non-empty slugs, and the labels.
  void SetQueues(const std::vector<std::string>& slugs, const std::map<std::string, std::string>& labels);
  // The label recorded for slug, or the default one.
  std::string QueueLabel(const std::string& slug) const;

  // The address actually listened on ("127.0.0.1:54321"), once started.
  std::string ListenAddr() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel::printer
