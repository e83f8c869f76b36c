// Saving, testing, removing and registering connections, and their view.
#include <gtest/gtest.h>

#include "internal/data/sql_peers_test.hpp"
#include "internal/localdata/localdata_test.hpp"

namespace tarnel::localdata {
namespace {

using json = nlohmann::json;
using testing::Rig;

// An unsaved API connection with one allow rule. It has no ID, so Save treats it as new, and
// nothing in Auth beyond the kind, so a test changes just the part it is about.
config::DataConnection apiConnection(std::string name, std::string kind = "bearer_static") {
  config::DataConnection c;
  c.Name = std::move(name);
  c.Kind = "api";
  c.BaseURL = "http://127.0.0.1:9/api";
  c.Auth = config::DataAuth{.Kind = std::move(kind)};
  c.Allow = {{"GET", "/items/*"}};
  return c;
}

TEST(SaveDataConnection, StoresTheRecordAndKeepsThePasswordInTheSecretStore) {
  Rig rig;
  Connections conns(rig.connOptions());
  // A name of blanks alone counts as missing, and the refusal comes before config.json gains a
  // record.
  EXPECT_EQ(conns.Save(Background(), apiConnection("   "), "x").error().Text(),
            "the connection needs a name");
  EXPECT_TRUE(rig.cfg->DataConnectionList().empty());

  auto saved = conns.Save(Background(), apiConnection("  Tienda  "), "");
  ASSERT_TRUE(saved) << saved.error().Text();
  // The blanks around the name are trimmed before it is stored: "  Tienda  " becomes "Tienda".
  EXPECT_EQ(saved->Name, "Tienda");
  EXPECT_EQ(saved->ID.size(), 36u);
  EXPECT_TRUE(Is(rig.secrets.Get(Background(), saved->SecretKey()).error(), config::ErrNoToken))
      << "a new connection without a password stores none";

  // The returned record carries its ID, so this second save updates the same connection instead of
  // adding one.
  ASSERT_TRUE(conns.Save(Background(), *saved, "tok-1"));
  // Save returns while the registration still runs on a task of its own. The Tarnel's uuid is
  // written to the record by that task, so the record is read again after Wait, not taken from
  // `saved`.
  conns.Wait();
  auto stored = rig.cfg->DataConnection(saved->ID);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->TarnelUUID.empty()) << "the registration's uuid is kept";
  auto again = *stored;
  // A caller may hand back a stale or invented uuid. Save must put the stored one in its place, or
  // the link to the Tarnel's record would be lost.
  again.TarnelUUID = "made-up";
  again.Allow.push_back({"POST", "/orders"});
  auto resaved = conns.Save(Background(), again, "");
  ASSERT_TRUE(resaved);
  EXPECT_EQ(resaved->TarnelUUID, stored->TarnelUUID) << "the stored Tarnel uuid wins";
  EXPECT_EQ(*rig.secrets.Get(Background(), saved->SecretKey()), "tok-1")
      << "an empty password keeps the stored one";
  conns.Wait();

  auto regs = rig.posted("data-connections");
  // Three saves succeeded and each leads to a registration; the refused name does not add one. The
  // last body must show the POST rule added by the third save.
  ASSERT_GE(regs.size(), 3u);
  EXPECT_EQ(
      regs.back(),
      json({{"name", "Tienda"},
            {"kind", "api"},
            {"summary", resaved->Summary()},
            {"tables", json::array()},
            {"base_url", "http://127.0.0.1:9/api"},
            {"allow",
             {{{"method", "GET"}, {"pattern", "/items/*"}}, {{"method", "POST"}, {"pattern", "/orders"}}}}}))
      << "an API sends no schema and no state without a test";
  EXPECT_GE(rig.refreshes, 1);
  // The token went in through Save, so config.json is the place where it could leak.
  EXPECT_EQ(testing::slurp(rig.cfg->Path()).find("tok-1"), std::string::npos);
}

TEST(TestDataConnection, AnAPIWithoutALoginIsNotContacted) {
  Rig rig;
  Connections conns(rig.connOptions());
  // Test returns an Error, which is true when something failed. The EXPECT_FALSE on it below
  // therefore means success.
  EXPECT_EQ(conns.Test(Background(), "nope").Text(), "unknown connection");
  for (const char* kind : {"bearer_static", "basic"}) {
    SCOPED_TRACE(kind);
    // Both kinds send a ready credential with each call and have no login step to try. The test
    // thus gives "ok" even though the base URL is not served by the rig.
    auto saved = conns.Save(Background(), apiConnection(std::string("api ") + kind, kind), "secret");
    ASSERT_TRUE(saved);
    EXPECT_FALSE(conns.Test(Background(), saved->ID));
    auto view = conns.View();
    EXPECT_EQ(view.Connections.back().State, "ok");
    EXPECT_EQ(view.Connections.back().Error, std::nullopt) << "a success has a null error";
    // A default SysTime stands for a connection that has not been tested.
    EXPECT_NE(view.Connections.back().TestedAt, SysTime{});
  }
}

TEST(RemoveDataConnection, RemovesLocallyAndOnTheTarnel) {
  Rig rig;
  Connections conns(rig.connOptions());
  // Removing an id that is not configured counts as done, not as an error.
  EXPECT_FALSE(conns.Remove(Background(), "unknown"));
  auto a = *conns.Save(Background(), apiConnection("a"), "s");
  auto b = *conns.Save(Background(), apiConnection("b"), "s");
  conns.Wait();
  // The copy from Save may predate the registration. The uuid that the DELETE is addressed to is
  // in the stored record.
  a = *rig.cfg->DataConnection(a.ID);
  ASSERT_FALSE(a.TarnelUUID.empty());
  EXPECT_FALSE(conns.Remove(Background(), a.ID));
  EXPECT_EQ(rig.tarnel.Http().Count("DELETE", "data-connections/{uuid}"), 1u);
  EXPECT_FALSE(rig.cfg->DataConnection(a.ID));
  EXPECT_TRUE(Is(rig.secrets.Get(Background(), a.SecretKey()).error(), config::ErrNoToken));

  // Gone from the Tarnel already: 404 does not stop the removal.
  b = *rig.cfg->DataConnection(b.ID);
  {
    std::lock_guard lock(rig.tarnel.state().mu);
    stub::FeaturesOf(rig.tarnel).data_connections.clear();
  }
  EXPECT_FALSE(conns.Remove(Background(), b.ID));
  EXPECT_FALSE(rig.cfg->DataConnection(b.ID));

  // c is registered while the session is up and loses it afterwards, so the missing DELETE comes
  // from the session and not from a missing registration.
  auto c = *conns.Save(Background(), apiConnection("c"), "s");
  conns.Wait();
  rig.connected = false;
  EXPECT_FALSE(conns.Remove(Background(), c.ID));
  // One DELETE for a and one for b, whose 404 is counted too; c adds none.
  EXPECT_EQ(rig.tarnel.Http().Count("DELETE", "data-connections/{uuid}"), 2u) << "no session: local only";
  EXPECT_FALSE(rig.cfg->DataConnection(c.ID));
}

// A credential store that keeps what it is given but cannot delete.
class StuckSecrets : public config::Secrets {
 public:
  // Keeps a reference, so the inner store must outlive this one.
  explicit StuckSecrets(config::Secrets& inner) : inner_(inner) {}
  // Fails without touching the inner store, so the password stays there. Get and Set still pass
  // through, which lets the save before the removal work as usual.
  Error Delete(const Context&, std::string_view) override { return NewError("the keyring is locked"); }
  Result<std::string> Get(const Context& ctx, std::string_view key) override { return inner_.Get(ctx, key); }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    return inner_.Set(ctx, key, value);
  }

 private:
  config::Secrets& inner_;
};

TEST(RemoveDataConnection, APasswordThatCannotBeDeletedIsLogged) {
  Rig rig;
  // Declared before conns, which holds a plain pointer to it and is therefore destroyed first.
  StuckSecrets stuck(rig.secrets);
  auto o = rig.connOptions();
  o.Secrets = &stuck;
  Connections conns(o);
  auto a = *conns.Save(Background(), apiConnection("Tienda"), "pw-XYZ-77");
  conns.Wait();
  EXPECT_FALSE(conns.Remove(Background(), a.ID)) << "the removal itself goes on";
  EXPECT_FALSE(rig.cfg->DataConnection(a.ID));
  const std::string logs = rig.logs->Text();
  EXPECT_NE(logs.find("level=WARN msg=\"data: the password of a removed connection could not be deleted\""),
            std::string::npos)
      << logs;
  // The warning names the secret's key, so the leftover entry can be found without its value.
  EXPECT_NE(logs.find("key=data:" + a.ID), std::string::npos) << logs;
  EXPECT_NE(logs.find("error=\"the keyring is locked\""), std::string::npos) << logs;
  EXPECT_EQ(logs.find("pw-XYZ-77"), std::string::npos) << "never the password";
}

TEST(LocalDataView, MergesTheTarnelsStateTestsAndHistory) {
  Rig rig;
  Connections conns(rig.connOptions());
  // With nothing configured the lists are empty arrays, not null.
  EXPECT_EQ(conns.View().ToJson().dump(), R"({"connections":[],"queries":[],"recent":[]})");
  rig.connected = false;  // no registration here
  auto file = *conns.Save(
      Background(),
      [] {
        // The path does not exist, so a later local test of this connection is bound to fail.
        config::DataConnection c;
        c.Name = "Hoja";
        c.Kind = "file";
        c.Database = "/nonexistent/hoja.csv";
        return c;
      }(),
      "");
  auto api = *conns.Save(Background(), apiConnection("Tienda"), "");
  // The rig's Remote callback reads this member at each call, so a configuration set after conns
  // was built is still seen. The local variable api does not hide the namespace here, as a name
  // before :: is not looked up among variables.
  rig.remote = std::make_shared<api::Config>();
  // Neither local connection was registered, so there is no uuid to match on: "HOJA" pairs with
  // "Hoja" by name, ignoring case. "otra" has no local counterpart and must not appear, which
  // keeps the view at two.
  rig.remote->Connections = {{"u1", "HOJA", "file", std::nullopt, {}, "ok", std::nullopt},
                             {"u2", "otra", "api", std::nullopt, {}, "error", "caída"}};
  rig.remote->Queries = {{"q1", "Consulta", "Hoja", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  auto v = conns.View();
  ASSERT_EQ(v.Connections.size(), 2u);
  EXPECT_TRUE(v.Connections[0].HasTarnel) << "matched by name alone";
  EXPECT_EQ(v.Connections[0].State, "ok");
  EXPECT_FALSE(v.Connections[1].HasTarnel);
  EXPECT_EQ(v.Connections[1].State, std::nullopt);
  ASSERT_EQ(v.Queries.size(), 1u);

  EXPECT_TRUE(conns.Test(Background(), file.ID));
  v = conns.View();
  EXPECT_EQ(v.Connections[0].State, "error") << "a failed local test overrides the Tarnel's ok";
  EXPECT_FALSE(v.Connections[0].Error->empty());
  json j = v.Connections[0].ToJson();
  EXPECT_EQ(j["name"], "Hoja");
  EXPECT_EQ(j["has_tarnel"], true);
  EXPECT_TRUE(j.contains("tested_at"));
  // An empty warnings list is left out of the JSON altogether.
  EXPECT_FALSE(j.contains("warnings"));
  EXPECT_EQ(v.Connections[1].ToJson()["error"], nullptr);

  history::ActivityLog log(*rig.store, rig.log);
  auto note = [&](std::string account, std::string kind, std::string ref, history::JsonMap detail) {
    history::Event e;
    e.AccountID = std::move(account);
    e.Kind = std::move(kind);
    e.Ref = std::move(ref);
    e.Title = "Consulta";
    e.Target = "Hoja";
    e.State = "done";
    e.Detail = std::move(detail);
    log.note(e);
  };
  // Of the three entries only r1 may show: w9 belongs to another account than the rig's acct-1,
  // and p1 is neither a data run nor a data write.
  note("acct-1", "data_run", "r1", {{"rows", 12}});
  note("acct-2", "data_write", "w9", {});
  note("acct-1", "print", "p1", {});
  v = conns.View();
  ASSERT_EQ(v.Recent.size(), 1u) << "the active account's runs and writes only";
  EXPECT_EQ(v.Recent[0].UUID, "r1");
  // The row count comes back out of the entry's detail, under "rows".
  EXPECT_EQ(v.Recent[0].Rows, 12);
  EXPECT_EQ(v.Recent[0].Connection, "Hoja");
  static_cast<void>(api);
}

// One database user per kind of rights: what each registration carries.
TEST(RegisterDataConnection, CarriesSchemaStateAndWarningsPerDatabaseUser) {
  std::string why;
  auto pg = data::peers::StartPostgres(why);
  TARNEL_NEED_PEER(pg, why);
  // Created under the writer role, the table belongs to writer.
  ASSERT_EQ(pg->admin({"SET ROLE writer", "CREATE TABLE ventas (id int, total int)", "RESET ROLE"}), "");
  Rig rig;
  Connections conns(rig.connOptions());
  struct Case {
    std::string user, password;
    std::vector<std::string> warnings;
  };
  for (const auto& c : std::vector<Case>{{"reader", data::peers::kReaderPassword, {}},
                                         {"writer", data::peers::kWriterPassword, {"writes", "ddl"}}}) {
    SCOPED_TRACE(c.user);
    // The ID is cleared so that each pass saves a new connection, which View then lists last.
    auto conn = pg->connection(c.user);
    conn.ID = "";
    conn.Name = "pg " + c.user;
    conn.Tables = {"ventas"};
    auto saved = conns.Save(Background(), conn, c.password);
    ASSERT_TRUE(saved);
    conns.Wait();
    auto first = rig.posted("data-connections").back();
    EXPECT_EQ(first["state"], "ok");
    // The table is configured as "ventas" but reported with its schema name in front.
    EXPECT_EQ(first["schema"], json({{{"name", "public.ventas"}, {"columns", {"id", "total"}}}}));
    // The registration after a save carries state and schema; the user's rights are reported after
    // a Test. For writer, "writes" and "ddl" thus appear only in the second body.
    EXPECT_FALSE(first.contains("warnings"));
    ASSERT_FALSE(conns.Test(Background(), saved->ID));
    conns.Wait();
    auto tested = rig.posted("data-connections").back();
    EXPECT_EQ(tested["state"], "ok");
    // The default lets reader, with no warnings expected, pass whether the key is absent or an
    // empty list.
    EXPECT_EQ(tested.value("warnings", json::array()), json(c.warnings));
    EXPECT_EQ(tested["schema"], first["schema"]);
    EXPECT_EQ(conns.View().Connections.back().Warnings, c.warnings);
  }
  auto wrong = pg->connection("reader");
  wrong.ID = "";
  wrong.Name = "pg wrong";
  // A wrong password does not stop the save; the failure shows in the registration, as an error
  // without a schema.
  auto saved = *conns.Save(Background(), wrong, "not the password");
  conns.Wait();
  auto failed = rig.posted("data-connections").back();
  EXPECT_EQ(failed["state"], "error");
  EXPECT_FALSE(failed.contains("schema"));
  EXPECT_FALSE(failed.value("error", "").empty());

  // No password anywhere but the secret store.
  std::string everything = testing::slurp(rig.cfg->Path()) + rig.logs->Text();
  // Request bodies join config.json and the log in one text, so a single search per password
  // covers all three. The rejected password is looked for too, since an error text could repeat
  // it.
  for (const auto& r : rig.tarnel.Http().Requests()) everything += r.Body;
  for (const char* pw : {data::peers::kReaderPassword, data::peers::kWriterPassword, "not the password"})
    EXPECT_EQ(everything.find(pw), std::string::npos) << pw;
  static_cast<void>(saved);
}

}  // namespace
}  // namespace tarnel::localdata
