// The virtual printer as its owner (the agent) runs it: started with a
// session when the settings enable it, its dedicated queues following the
// Tarnel's channels, every received document sent into a channel or kept
// waiting for the person (with a side file that outlives the process), and
// the view and operations the window uses.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/printer/manager.hpp"
#include "internal/printer/registrar.hpp"
#include "internal/printer/tasks.hpp"

namespace tarnel::printer {

// The person's settings of the virtual printer (config.json).
struct Settings {
  bool Enabled = false;
  int64_t Port = 0;  // 0: 63100
  std::string DefaultChannel{};
  bool AlwaysAsk = false;
  std::string Forward{};  // kept and shown only: documents are not forwarded
};

// One channel of the Tarnel's configuration, as far as the printer needs it.
struct Channel {
  std::string UUID{};
  std::string Slug{};
  std::string Name{};
  bool DedicatedPrinter = false;
  // The defaults of its ask fields, by key (fields without a default left out).
  std::map<std::string, json::Value> Defaults{};
};

// One document waiting for the person.
struct PrintJobView {
  int64_t ID = 0;
  std::string Name;  // the sending name
  int64_t Bytes = 0;
  SysTime At{};
  std::string Path;

  json::Ordered ToJson() const;
};

struct PrinterView {
  bool Enabled = false;
  bool Running = false;
  int64_t Port = 0;
  std::vector<QueueStatus> Queues;
  std::string DefaultChannel;
  bool AlwaysAsk = false;
  std::string Forward;
  std::vector<std::string> Physical;
  std::vector<PrintJobView> Pending;
  std::string Error;

  json::Ordered ToJson() const;
};

using Fields = std::map<std::string, json::Value>;

// One document to send into a channel.
struct SendRequest {
  std::string Path;       // the spool file
  std::string ShownName;  // the sending name
  std::string Channel;
  std::string SourceRef;  // the queue's slug, or "general" for what the person sent
  printer::Fields Fields;
};

// What the Tarnel made of a sent document.
struct SendResult {
  std::string JobUUID;
  std::string Status;
  std::any Record;  // the Tarnel's job record, for the event "printed"
};

// Sends one document (the session's upload engine: source "printer", not forced).
using SendFunc = std::function<Result<SendResult>(const Context& ctx, const SendRequest& req)>;

class VirtualPrinter {
 public:
  struct Hooks {
    std::string SpoolDir;
    Logger Log = Logger::Stderr();
    std::function<printer::Settings()> Settings;
    // Changes the settings and saves them; the saving's error.
    std::function<Error(const std::function<void(printer::Settings&)>& change)> Update;
    // The queue token (made and stored on first use).
    std::function<Result<std::string>()> Token;
    std::function<void(const std::string& kind, const std::any& payload)> Emit;  // unset: no events
    std::function<void()> Changed;
    std::shared_ptr<printer::Registrar> Registrar;                          // unset: this platform's
    std::function<std::vector<std::string>(const Context&)> OtherPrinters;  // unset: PhysicalPrinters
    Duration PhysicalEvery = std::chrono::seconds(60);
    Duration SendDeadline = std::chrono::minutes(10);
  };

  explicit VirtualPrinter(Hooks h);
  ~VirtualPrinter();  // stops the printer and ends the sends under way
  VirtualPrinter(const VirtualPrinter&) = delete;
  VirtualPrinter& operator=(const VirtualPrinter&) = delete;

  // A session began: its context and its way of sending. The printer starts
  // when the settings enable it.
  void Attach(const Context& ctx, SendFunc send);
  // The session ended: the printer stops; its OS printers and the waiting
  // documents stay.
  void Detach();

  // The channels of each applied configuration: the dedicated queues follow them.
  void SetChannels(std::vector<Channel> channels);

  std::vector<PrintJobView> PrintJobs() const;
  // Sends a waiting document into the channel, in a task of its own.
  Error ResolvePrintJob(int64_t id, const std::string& channel, const Fields& fields);
  void DiscardPrintJob(int64_t id);
  // Saves the person's settings and starts or stops the printer.
  Error SetPrinter(const Context& ctx, bool enabled, const std::string& default_channel, bool always_ask,
                   const std::string& forward);
  // Registers every queue's OS printer again.
  void RepairPrinter(const Context& ctx);
  PrinterView View(const Context& ctx);

 private:
  struct Pending {
    Job J;
    std::string Name;
  };

  void startPrinter();
  void stopPrinter();
  void syncPrinterQueues();
  void printJob(const SendFunc& send, const Job& job, const Queue& queue);
  Fields askDefaults(const std::string& channel) const;
  void sendPrinted(const SendFunc& send, const std::string& name, const std::string& source_ref,
                   const std::string& channel, const Fields& fields, const Job& job);
  void keepPending(const Job& job, const std::string& name);
  void remember(const std::string& name, const Job& job) const;
  void adoptPending();
  std::vector<std::string> physicalPrinters(const Context& ctx);
  void emit(const std::string& kind, const std::any& payload) const;
  void changed() const;
  static PrintJobView viewOf(int64_t id, const Pending& p);

  const Hooks h_;

  mutable std::mutex mu_;  // the fields below
  std::shared_ptr<Manager> manager_;
  CancelFunc cancel_;
  std::map<int64_t, Pending> pending_;
  std::string err_;
  int port_ = 0;  // of the running manager, once started
  // The list of other printers has a lock of its own: its refresh (a child
  // process) makes only the callers of the list wait.
  std::mutex physMu_;
  std::vector<std::string> physical_;
  std::optional<SteadyTime> physicalAt_;
  std::vector<Channel> channels_;
  bool attached_ = false;
  Context session_;
  SendFunc send_;

  CancelContext life_;
  Tasks tasks_;  // the sends
};

}  // namespace tarnel::printer
