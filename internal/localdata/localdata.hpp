// This computer's data connections as the agent runs them: saving, testing
// and removing a connection (its password only in the secret store),
// registering each with the Tarnel (state, warnings, schema), the window's
// view of them, and the Tarnel's data runs and data writes carried out one
// task each, reported step by step and noted in the activity history.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/api/config.hpp"
#include "internal/api/endpoints_data.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/task.hpp"
#include "internal/config/data_connection.hpp"
#include "internal/data/sql.hpp"

namespace tarnel::config {
class File;
class Secrets;
}  // namespace tarnel::config
namespace tarnel::history {
class Store;
}

namespace tarnel::localdata {

// The last local test of one connection.
struct testResult {
  std::string State;  // "ok" or "error"
  std::string Err;
  std::vector<std::string> Warnings;
  SysTime At{};
};

// One data run or data write as the window shows it (and the payload of the
// event "data-run").
struct DataRunView {
  std::string UUID;
  std::string Query;
  std::string Connection;
  std::string Status;  // "running", "unchanged", "done" or "error"
  int64_t Rows = 0;
  bool Write = false;
  std::string Error;
  SysTime At{};
  json::Ordered ToJson() const;
};

struct DataConnectionView {
  config::DataConnection Conn;
  std::string Summary;
  std::optional<std::string> State;
  std::optional<std::string> Error;
  bool HasTarnel = false;
  SysTime TestedAt{};
  std::vector<std::string> Warnings;
  std::string SecretKey() const { return Conn.SecretKey(); }
  json::Ordered ToJson() const;
};

struct LocalDataView {
  std::vector<DataConnectionView> Connections;
  std::vector<api::DataQueryInfo> Queries;
  std::vector<DataRunView> Recent;
  json::Ordered ToJson() const;
};

// The replaceable read and write of SQL and file sources (data's own when unset).
using Querier = std::function<tarnel::Result<data::Result>(
    const Context&, const config::DataConnection&, std::string_view password, std::string_view statement,
    const data::Params&, const data::Limits&)>;
using Execer = std::function<tarnel::Result<int64_t>(const Context&, const config::DataConnection&,
                                                     std::string_view password, std::string_view statement,
                                                     const data::Params&, const data::WriteLimits&)>;

// The Tarnel's message when err is or wraps its error reply with one, else
// err's own text.
std::string friendlyErr(const Error& err);

class Connections {
 public:
  struct Options {
    config::File* Cfg = nullptr;
    config::Secrets* Secrets = nullptr;
    history::Store* Store = nullptr;
    // The current session's client, or null without one.
    std::function<const api::Client*()> Client{};
    // Holds what Client's answer lives in (the running session) through one
    // of Save, Test and Remove; unset: nothing to hold.
    std::function<std::shared_ptr<void>()> Hold{};
    // The Tarnel's configuration held, or none.
    std::function<std::shared_ptr<const api::Config>()> Remote{};
    // The active account's id ("" when none).
    std::function<std::string()> AccountID{};
    std::function<void()> Changed{};  // the window's view changed
    std::function<void()> Refresh{};  // kicks a configuration pull of the session
    Logger Log{};
    const Clock* Time = nullptr;
    Duration RegisterTimeout = std::chrono::seconds(30);
    Duration SchemaTimeout = std::chrono::seconds(60);
  };

  explicit Connections(Options o);
  // Cancels and joins the registrations still under way.
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  tarnel::Result<config::DataConnection> Save(const Context& ctx, config::DataConnection conn,
                                              std::string password);
  Error Test(const Context& ctx, const std::string& id);
  Error Remove(const Context& ctx, const std::string& id);
  void Register(const Context& ctx, const std::optional<testResult>& result,
                const config::DataConnection& conn);
  // Every configured connection, one after another, in config.json's order.
  void RegisterAll(const Context& ctx);
  std::optional<config::DataConnection> ByName(std::string_view name) const;
  LocalDataView View() const;
  // The stored password or token; empty when none can be read.
  std::string Password(const Context& ctx, const config::DataConnection& conn) const;
  // Joins the registrations started so far.
  void Wait();

 private:
  SysTime now() const;
  void registerLater(std::optional<testResult> result, config::DataConnection conn);

  Options opt_;
  mutable std::mutex mu_;  // guards tested_
  std::map<std::string, testResult> tested_;
  std::mutex save_mu_;  // one change of config.json's connections at a time
  TaskGroup tasks_;
};

class Runner {
 public:
  struct Options {
    const api::Client* Client = nullptr;
    Connections* Conns = nullptr;
    history::Store* Store = nullptr;
    std::string AccountID{};
    std::function<void(const std::string& kind, const std::any& payload)> Emit{};
    std::function<void()> Disconnected{};
    std::function<void()> Changed{};
    Logger Log{};
    Querier Query{};  // when unset, data::QueryBatches: the rows are sent as they are read
    Execer Exec{};    // data::Exec unless set
  };
  // Claims a key of the in-hand set (false: already in hand), and releases it.
  struct Claims {
    std::function<bool(const std::string&)> Claim;
    std::function<void(const std::string&)> Release;
  };

  explicit Runner(Options o);
  // Joins the runs and writes under way (they end with their context).
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts a task per pending run (writes) not yet in hand; does not wait.
  void PullRuns(const Context& ctx, const Claims& claims);
  void PullWrites(const Context& ctx, const Claims& claims);
  void RunOne(const Context& ctx, const api::DataRun& run);
  void WriteOne(const Context& ctx, const api::DataWrite& w);
  void Wait();

 private:
  // Starts fn in a task of its own, joining first the tasks already ended.
  void start(std::function<void()> fn);
  // Forgets, at most once a kAppliedPruneEvery, the applied-write records
  // that the Tarnel does not list now and that were neither applied nor
  // listed for kAppliedKept.
  void pruneApplied(const api::DataWritesReply& pending);

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  Options opt_;
  std::mutex mu_;  // guards tasks_ and pruned_at_
  std::vector<Task> tasks_;
  std::optional<SysTime> pruned_at_;
};

// The agent.db meta key that records a write as applied, and its value: the
// affected rows and when the write was last applied or listed again.
std::string appliedWriteKey(std::string_view uuid);
std::string appliedWriteValue(int64_t affected, SysTime seen);

// A write is applied once only while its record lasts: the record is kept
// while the Tarnel lists the write, and for 30 days after it last did (the
// Tarnel stops listing a write once it has its report; a month covers an
// agent that was away or whose reports kept failing).
inline constexpr Duration kAppliedKept = std::chrono::hours(24 * 30);
inline constexpr Duration kAppliedPruneEvery = std::chrono::hours(24);

}  // namespace tarnel::localdata
