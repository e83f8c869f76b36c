// What the local-data tests stand on: the stand-in Tarnel, a real config.json,
// secrets.json and agent.db in a private folder, and a log kept in memory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/api/api.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "internal/history/activity.hpp"
#include "internal/history/store.hpp"
#include "internal/localdata/localdata.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::localdata::testing {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Rig {
  const ::tarnel::testing::TempDir tmp{"tarnel-localdata-rig"};
  const std::filesystem::path dir = tmp.path;
  stub::Tarnel tarnel;
  api::Client client = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
  std::shared_ptr<config::File> cfg = *config::Load(dir);
  config::FileSecrets secrets{dir / "secrets.json", false};
  std::unique_ptr<history::Store> store = *history::Store::Open((dir / "agent.db").string());
  std::shared_ptr<api::Config> remote;
  bool connected = true;
  int refreshes = 0;
  // Guards refreshes and events, which callbacks may change from background tasks.
  std::mutex mu;
  std::vector<DataRunView> events;
  std::shared_ptr<MemorySink> logs = std::make_shared<MemorySink>();
  Logger log{{logs}, Level::Debug};

  Connections::Options connOptions() {
    Connections::Options o;
    o.Cfg = cfg.get();
    o.Secrets = &secrets;
    o.Store = store.get();
    // Evaluated at each call, so a test can drop the session midway by clearing connected.
    o.Client = [this]() -> const api::Client* { return connected ? &client : nullptr; };
    o.Remote = [this] { return std::shared_ptr<const api::Config>(remote); };
    o.AccountID = [] { return std::string("acct-1"); };
    o.Refresh = [this] {
      std::lock_guard l(mu);
      ++refreshes;
    };
    o.Log = log;
    return o;
  }
  // Query and Exec stay unset, so runs use data's own read and write unless a test replaces them.
  // The client is given regardless of connected.
  Runner::Options runOptions(Connections& conns) {
    Runner::Options o;
    o.Client = &client;
    o.Conns = &conns;
    o.Store = store.get();
    o.AccountID = "acct-1";
    o.Log = log;
    o.Emit = [this](const std::string& kind, const std::any& payload) {
      EXPECT_EQ(kind, "data-run");
      std::lock_guard l(mu);
      // any_cast throws if the payload is not a DataRunView.
      events.push_back(std::any_cast<DataRunView>(payload));
    };
    return o;
  }
  // The JSON bodies posted to a route of the stand-in, in order.
  std::vector<nlohmann::json> posted(const std::string& pattern) {
    std::vector<nlohmann::json> out;
    for (const auto& r : tarnel.Http().RequestsTo("POST", pattern)) out.push_back(r.Json());
    return out;
  }
  std::vector<history::Event> history() {
    history::ActivityLog a(*store, log);
    return a.recentEvents("acct-1", 100, {});
  }
  ~Rig() {
    // Closed by hand so that a failure to close fails the test.
    Error closed = store->Close();
    EXPECT_FALSE(closed) << closed.Text();
  }
};

}  // namespace tarnel::localdata::testing
