// Saving, testing, removing and registering this computer's data connections,
// and the window's view of them.
#include <fmt/format.h>

#include "internal/api/api.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/data/schema.hpp"
#include "internal/history/activity.hpp"
#include "internal/httpapi/httpapi.hpp"
#include "internal/localdata/localdata.hpp"
#include "internal/unicode/unicode.hpp"

namespace tarnel::localdata {

json::Ordered DataRunView::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "uuid", UUID);
  json::Put(o, "query", Query);
  json::Put(o, "connection", Connection);
  json::Put(o, "status", Status);
  json::Put(o, "rows", Rows);
  json::Put(o, "write", Write);
  json::PutOmitEmpty(o, "error", Error);
  json::Put(o, "at", At);
  return o;
}

// Extends the stored connection's own JSON with its state, so the added keys share one object with
// the configuration's fields.
json::Ordered DataConnectionView::ToJson() const {
  json::Ordered o = config::ToJson(Conn);
  json::Put(o, "summary", Summary);
  json::Put(o, "state", State);
  json::Put(o, "error", Error);
  json::Put(o, "has_tarnel", HasTarnel);
  // A default time means no test result is held for the connection, and the key is left out.
  if (TestedAt != SysTime{})
    json::Put(o, "tested_at", timeutil::FormatRFC3339(TestedAt, timeutil::Zone::Local));
  json::PutOmitEmpty(o, "warnings", Warnings);
  return o;
}

json::Ordered LocalDataView::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "connections", Connections);
  json::Put(o, "queries", Queries);
  json::Put(o, "recent", Recent);
  return o;
}

// Prefers the message carried by an API error, if it has one, over the full error text.
std::string friendlyErr(const Error& err) {
  if (auto* e = As<api::Error>(err); e && !e->Message.empty()) return e->Message;
  return err.Text();
}

Connections::Connections(Options o) : opt_(std::move(o)) {}

Connections::~Connections() {
  // Cancel comes before Wait so that running tasks end early. Both must happen here because the
  // tasks use this object.
  tasks_.Cancel();
  tasks_.Wait();
}

void Connections::Wait() {
  tasks_.Wait();
}

SysTime Connections::now() const {
  return opt_.Time ? opt_.Time->Now() : Now();
}

// Gives an empty string when there is no secret store or the read fails, so callers cannot tell
// those cases from an empty password.
std::string Connections::Password(const Context& ctx, const config::DataConnection& conn) const {
  if (!opt_.Secrets) return "";
  auto got = opt_.Secrets->Get(ctx, conn.SecretKey());
  return got ? *got : std::string();
}

// Compares names without regard to case and returns a copy of the first match.
std::optional<config::DataConnection> Connections::ByName(std::string_view name) const {
  if (!opt_.Cfg) return std::nullopt;
  for (auto& c : opt_.Cfg->DataConnectionList())
    if (unicode::EqualFold(c.Name, name)) return c;
  return std::nullopt;
}

// Stores the password, then the configuration, and leaves the registration to a background task.
// Success therefore means saved on this computer, not known to the server.
tarnel::Result<config::DataConnection> Connections::Save(const Context& ctx, config::DataConnection conn,
                                                         std::string password) {
  // Keeps whatever Hold returned alive until the method returns.
  const std::shared_ptr<void> held = opt_.Hold ? opt_.Hold() : nullptr;
  conn.Name = std::string(strutil::TrimSpace(conn.Name));
  if (conn.Name.empty()) return std::unexpected(NewError("the connection needs a name"));
  if (conn.ID.empty()) {
    auto id = crypto::NewUUID();
    if (!id) return std::unexpected(id.error());
    conn.ID = *id;
  }
  {
    std::lock_guard lock(save_mu_);
    // For an existing id, the stored TarnelUUID replaces the caller's, and an empty password means
    // "keep the old one". The old one is read under the stored record's key and written again
    // under the new record's key.
    if (auto stored = opt_.Cfg->DataConnection(conn.ID)) {
      conn.TarnelUUID = stored->TarnelUUID;
      if (password.empty()) password = Password(ctx, *stored);
    }
    // Done before the configuration changes, so a failure here leaves the stored connection as it
    // was. Without a secret store a non-empty password is an error, while a connection without a
    // password can still be saved.
    if (!password.empty()) {
      if (Error e =
              opt_.Secrets ? opt_.Secrets->Set(ctx, conn.SecretKey(), password) : NewError("no secret store"))
        return std::unexpected(Errorf("the password could not be stored in the keyring: %w", e));
    }
    opt_.Cfg->UpsertDataConnection(conn);
    if (Error e = opt_.Cfg->Save()) return std::unexpected(e);
  }
  // Called after save_mu_ is released, so the callback may come back into methods that take it.
  if (opt_.Changed) opt_.Changed();
  // No test has run, so Register works out the state from reading the schema.
  registerLater(std::nullopt, conn);
  return conn;
}

// Checks the connection with the stored password, remembers the outcome for View and passes it on
// for registration, whether it succeeded or not.
Error Connections::Test(const Context& ctx, const std::string& id) {
  const std::shared_ptr<void> held = opt_.Hold ? opt_.Hold() : nullptr;
  auto conn = opt_.Cfg->DataConnection(id);
  if (!conn) return NewError("unknown connection");
  std::string password = Password(ctx, *conn);
  Error err;
  // For this kind, obtaining a token is the whole test; no other request is made here.
  if (conn->Kind == "api") {
    httpapi::Client client{.Timeout = std::chrono::seconds(30)};
    auto token = httpapi::authenticate(ctx, client, *conn, password);
    if (!token) err = token.error();
  } else {
    err = data::Test(ctx, *conn, password);
  }
  testResult r;
  r.At = now();
  r.State = err ? "error" : "ok";
  if (err) r.Err = err.Text();
  // Only a database that passed is asked for its privileges. Failing to read them is logged and
  // leaves the result at "ok", without warnings.
  if (!err && conn->Kind != "api") {
    auto keys = data::Privileges(ctx, *conn, password);
    if (keys) {
      r.Warnings = *keys;
    } else {
      opt_.Log.Debug("the privileges of the database user could not be read",
                     {{"connection", conn->Name}, {"error", keys.error().Text()}});
    }
  }
  {
    // mu_ guards tested_ and is taken only now, so the slow checks above never hold up View. A
    // newer result replaces the older one.
    std::lock_guard lock(mu_);
    tested_[id] = r;
  }
  registerLater(r, *conn);
  return err;
}

// Removes the connection from the server first, then its password, then its configuration entry.
Error Connections::Remove(const Context& ctx, const std::string& id) {
  const std::shared_ptr<void> held = opt_.Hold ? opt_.Hold() : nullptr;
  auto conn = opt_.Cfg->DataConnection(id);
  // An unknown id counts as success, so removing twice is harmless.
  if (!conn) return {};
  const api::Client* client = opt_.Client ? opt_.Client() : nullptr;
  if (client && !conn->TarnelUUID.empty()) {
    Error e = api::DeleteDataConnection(ctx, *client, conn->TarnelUUID);
    // Not found means the server's copy is already gone. Any other error stops here, before local
    // data is touched, so the removal can be tried again.
    if (e && !Is(e, api::ErrNotFound)) return e;
  }
  if (opt_.Secrets) {
    // The removal goes on: the id is never used again. But a password left
    // in the credential store must be known to be there.
    if (Error e = opt_.Secrets->Delete(ctx, conn->SecretKey())) {
      opt_.Log.Warn("data: the password of a removed connection could not be deleted",
                    {{"connection", conn->Name}, {"key", conn->SecretKey()}, {"error", e.Text()}});
    }
  }
  {
    std::lock_guard lock(save_mu_);
    opt_.Cfg->RemoveDataConnection(id);
    if (Error e = opt_.Cfg->Save()) return e;
  }
  if (opt_.Changed) opt_.Changed();
  if (opt_.Refresh) opt_.Refresh();
  return {};
}

// Takes both arguments by value and moves them into the task, which may run after the caller has
// returned.
void Connections::registerLater(std::optional<testResult> result, config::DataConnection conn) {
  // Bounded by the schema's and the registration's own time-outs; ended
  // early only when this object goes, so that no task outlives the client.
  tasks_.Go([this, result = std::move(result), conn = std::move(conn)](const Context& ctx) {
    Register(ctx, result, conn);
  });
}

// Sends the connection's description, state and, for databases, table schema to the server, then
// stores the uuid it answers with. Failures are logged rather than returned, and without a client
// nothing is done.
void Connections::Register(const Context& ctx, const std::optional<testResult>& result,
                           const config::DataConnection& conn) {
  const api::Client* client = opt_.Client ? opt_.Client() : nullptr;
  if (!client) return;
  api::DataConnectionInput in;
  in.Name = conn.Name;
  in.Kind = conn.Kind;
  in.Summary = conn.Summary();
  in.Tables = conn.Tables;
  if (conn.Kind == "api") {
    in.BaseURL = conn.BaseURL;
    for (const auto& r : conn.Allow) in.Allow.push_back({r.Method, r.Pattern});
  }
  if (result) {
    in.State = result->State;
    in.Error = result->Err;
    in.Warnings = result->Warnings;
  }
  // The schema is skipped when a test has just failed. Without a test result, reading it decides
  // the state: "ok" or "error" with the reason. With an "ok" result, a schema error changes
  // nothing and the schema is sent empty.
  if (conn.Kind != "api" && (!result || result->State == "ok")) {
    auto [sctx, cancel] = WithTimeout(ctx, opt_.SchemaTimeout);
    data::SchemaReport rep = data::Schema(sctx, conn, Password(sctx, conn));
    cancel();
    if (!rep.Err) {
      for (auto& t : rep.Tables) in.Schema.push_back({t.Name, t.Columns});
      if (!result) in.State = "ok";
    } else if (!result) {
      in.State = "error";
      in.Error = rep.Err.Text();
    }
  }
  // A separate time limit, so a slow schema read does not use up the time for the registration.
  auto [rctx, cancel] = WithTimeout(ctx, opt_.RegisterTimeout);
  auto info = api::RegisterDataConnection(rctx, *client, in);
  cancel();
  if (!info) {
    opt_.Log.Warn("data: connection could not be registered",
                  {{"name", conn.Name}, {"error", info.error().Text()}});
    return;
  }
  // An unchanged uuid needs no write to the configuration.
  if (info->UUID != conn.TarnelUUID) {
    std::lock_guard lock(save_mu_);
    // The record as it stands now: one removed meanwhile stays removed, and
    // fields changed meanwhile keep their new values.
    if (auto stored = opt_.Cfg->DataConnection(conn.ID)) {
      stored->TarnelUUID = info->UUID;
      opt_.Cfg->UpsertDataConnection(*stored);
      if (Error e = opt_.Cfg->Save())
        opt_.Log.Debug("data: the connection's Tarnel uuid could not be saved", {{"error", e.Text()}});
    }
  }
  if (opt_.Refresh) opt_.Refresh();
}

// Registers one connection after another and checks for cancellation before each.
void Connections::RegisterAll(const Context& ctx) {
  if (!opt_.Cfg) return;
  for (const auto& c : opt_.Cfg->DataConnectionList()) {
    if (ctx.Done()) return;
    Register(ctx, std::nullopt, c);
  }
}

// Joins the configured connections with the server's information and the local test results, then
// adds recent runs from the activity log. Missing sources leave their part empty.
LocalDataView Connections::View() const {
  LocalDataView v;
  std::vector<api::DataConnectionInfo> infos;
  if (auto cfg = opt_.Remote ? opt_.Remote() : nullptr) {
    infos = cfg->Connections;
    v.Queries = cfg->Queries;
  }
  std::vector<config::DataConnection> conns =
      opt_.Cfg ? opt_.Cfg->DataConnectionList() : std::vector<config::DataConnection>{};
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns) {
      DataConnectionView cv;
      cv.Summary = c.Summary();
      for (const auto& info : infos) {
        // The name match covers a connection whose uuid is not stored yet. The loop does not stop
        // at a hit, so with several matches the last one sets the state.
        if ((!c.TarnelUUID.empty() && info.UUID == c.TarnelUUID) || unicode::EqualFold(info.Name, c.Name)) {
          cv.HasTarnel = true;
          cv.State = info.State;
          cv.Error = info.Error;
        }
      }
      // A local test overrides the server's view. If the server says "error" and the test here
      // passed, State becomes "ok" and Error is cleared, not kept.
      if (auto it = tested_.find(c.ID); it != tested_.end()) {
        cv.State = it->second.State;
        cv.Error = it->second.Err.empty() ? std::nullopt : std::optional(it->second.Err);
        cv.TestedAt = it->second.At;
        cv.Warnings = it->second.Warnings;
      }
      // Moved last, because the lookups above still need the connection's id, name and uuid.
      cv.Conn = std::move(c);
      v.Connections.push_back(std::move(cv));
    }
  }
  std::string account = opt_.AccountID ? opt_.AccountID() : "";
  // Events belong to an account, so without one the recent list stays empty.
  if (opt_.Store && !account.empty()) {
    history::ActivityLog log(*opt_.Store, opt_.Log);
    for (const auto& e : log.recentEvents(
             account, 30, {std::string(history::KindDataRun), std::string(history::KindDataWrite)})) {
      DataRunView r;
      r.UUID = e.Ref;
      r.Query = e.Title;
      r.Connection = e.Target;
      r.Status = e.State;
      r.Error = e.Error;
      r.At = e.At;
      r.Write = e.Kind == history::KindDataWrite;
      r.Rows = e.Num("rows");
      v.Recent.push_back(std::move(r));
    }
  }
  return v;
}

}  // namespace tarnel::localdata
