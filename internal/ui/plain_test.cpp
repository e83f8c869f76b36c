// Every failure that reaches the page, in one sentence for a person, as a
// table of the texts the agent's modules and libraries really write.
#include <gtest/gtest.h>

#include "internal/api/api.hpp"
#include "internal/ui/service.hpp"
#include "internal/ui/texts.hpp"

namespace tarnel::ui {
namespace {

// The language set by SetLanguage outlives a single test, and T reads it. It is put back to "es"
// on both sides of each test, because the table test leaves it at "en" after its loop.
class PlainWords : public ::testing::Test {
 protected:
  void SetUp() override { SetLanguage("es"); }
  void TearDown() override { SetLanguage("es"); }
};

// One row of the table: a raw text and what plainWords must make of it.
struct Kind {
  std::string what;
  std::string raw;
  std::string key;  // the sentence's text key, "=" and the words, or "" for a text kept as it is
};

// Several rows match the words of two kinds and so pin the order of the checks in kindOf.
// "signature unreachable" holds both "signature" and "failed to connect", and the transport wins;
// "postgres down" holds "connection refused", yet the data source wins; "503 with retries" holds
// "heartbeat", yet the HTTP status wins. Moving a check there shows up here.
const std::vector<Kind> kKinds = {
    {"heartbeat transport",
     R"(heartbeat: Post "http://127.0.0.1:9/api/agent/heartbeat": Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server)",
     "plain.unreachable"},
    {"name lookup", "pull: Could not resolve host: tarnel.example", "plain.unreachable"},
    {"slow Tarnel", "upload: Timeout was reached", "plain.unreachable"},
    {"503 with retries", "heartbeat: tarnel: HTTP 503", "plain.unavailable"},
    {"gateway", "config: tarnel: HTTP 502", "plain.unavailable"},
    {"revoked", "this computer is disconnected from the Tarnel", "plain.revoked"},
    {"no token (es)", "Este equipo no tiene token guardado: vuelve a conectarlo", "plain.revoked"},
    {"no token (en)", "secrets: no token stored for account a1", "plain.revoked"},
    {"unsigned release", "the Tarnel published no signed manifest for 1.5.0: the release is not signed",
     "plain.unsigned"},
    {"bad signature", "the release manifest is not signed by the key this agent trusts", "plain.unsigned"},
    {"signature unreachable", "the manifest signature could not be read: Failed to connect to x port 443",
     "plain.unreachable"},
    {"no print system",
     "printer: no print system runs on this computer (cupsd), so the queue is not registered",
     "plain.no_print"},
    {"FreeTDS", "[FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable or does not exist",
     "plain.database"},
    {"ODBC", "odbc: SQLDriverConnect: 08001 [unixODBC][FreeTDS][SQL Server]Unable to connect to data source",
     "plain.database"},
    {"postgres down",
     "postgres: could not connect to server: Connection refused\n\tIs the server running on host \"db\"",
     "plain.database"},
    {"other technical", "watch: inotify_add_watch /srv/x: errno 28", "plain.other"},
    {"an exit code", "exit status 3", "plain.other"},
    {"a sentence with its cause",
     "No se han podido obtener permisos de administrador: administrator rights could not be obtained: exit "
     "status 1",
     "=No se han podido obtener permisos de administrador."},
    {"already for a person", "«C:\\x» no es una carpeta accesible desde este equipo", ""},
    {"the data source's own words", "la base de datos ha rechazado el usuario o la contraseña", ""},
};

// Each row runs in both languages, since the kind is chosen from the raw text and only the
// sentence shown depends on the language.
TEST_F(PlainWords, EveryKindInOneSentenceWithItsDetail) {
  for (const char* lang : {"es", "en"}) {
    SetLanguage(lang);
    for (const auto& k : kKinds) {
      Plain p = plainWords(k.raw);
      // A text kept as it is has no detail, and friendly then returns the error without an
      // Explained inside. The row has to stop here, or the ASSERT_NE below would fail.
      if (k.key.empty()) {
        EXPECT_EQ(p.Text, k.raw) << k.what;
        EXPECT_EQ(p.Detail, "") << k.what;
        continue;
      }
      // "=words": those words, whatever the language.
      const std::string want = k.key.starts_with("=") ? k.key.substr(1) : T(k.key);
      EXPECT_EQ(p.Text, want) << k.what << " (" << lang << ")";
      // Needed beside the check above: if T handed back the key itself, both sides there would be
      // equal and a missing text would pass.
      EXPECT_NE(p.Text, k.key) << "a sentence, not its key: " << k.key;
      EXPECT_EQ(p.Detail, k.raw) << k.what;
      // The same through an error, as a method's failure reaches the page.
      Error shown = friendly(NewError(k.raw));
      EXPECT_EQ(shown.Text(), want) << k.what;
      const auto* e = As<Explained>(shown);
      // ASSERT rather than EXPECT, because e is dereferenced next.
      ASSERT_NE(e, nullptr) << k.what;
      EXPECT_EQ(e->Detail, k.raw) << k.what;
      // A second pass must not take the finished sentence for a raw text and lose the first
      // detail.
      EXPECT_EQ(friendly(shown), shown) << "once explained, kept";
    }
  }
  // Blank text is trimmed to nothing and gives neither words nor detail.
  EXPECT_EQ(plainWords("  "), (Plain{}));
}

TEST_F(PlainWords, TheTarnelsRepliesByStatus) {
  auto api_err = [](int status, std::string body) { return api::errorFrom(status, body); };
  // The wrapped error shows that the status is still found beneath the added prefix.
  EXPECT_EQ(friendly(Wrap(api_err(503, ""), "heartbeat")).Text(), T("plain.unavailable"));
  // From 500 up the reply's own message is passed over; below that it is shown, as with the 409
  // further down.
  EXPECT_EQ(friendly(api_err(500, R"({"message":"Server Error"})")).Text(), T("plain.unavailable"));
  EXPECT_EQ(friendly(api_err(429, "")).Text(), T("plain.unavailable"));
  EXPECT_EQ(friendly(api_err(401, "")).Text(), T("plain.revoked"));
  // A field's message comes before the general one, so "Invalid" is not shown.
  EXPECT_EQ(friendly(api_err(422, R"({"message":"Invalid","errors":{"path":["La ruta ya existe"]}})")).Text(),
            "La ruta ya existe");
  EXPECT_EQ(friendly(api_err(409, R"({"message":"Ya existe"})")).Text(), "Ya existe");
}

// One snapshot with a failure in several of the places explainSnapshot visits, next to values it
// has to leave alone.
TEST_F(PlainWords, TheSnapshotCarriesTheWordsAndTheDetail) {
  json::Ordered snap = {
      {"last_error", "heartbeat: tarnel: HTTP 503"},
      {"folders", {{{"path", "C:\\a"}, {"state_error", "watch: inotify_add_watch: errno 28"}}}},
      {"update", {{"version", "1.5.0"}, {"error", "release: the signature does not match the release key"}}},
      {"printer",
       {{"error", "printer: no print system runs on this computer (cupsd)"},
        {"queues", json::Ordered::array()}}},
      {"local_data",
       {{"connections",
         {{{"id", "c1"}, {"error", "[FreeTDS][SQL Server]Unable to connect"}}, {{"id", "c2"}}}},
        {"recent", json::Ordered::array()}}},
      {"notices", {"Aviso"}},
  };
  // The snapshot is passed by value, so snap stays unchanged for the comparison of the notices
  // below.
  json::Ordered out = explainSnapshot(snap);
  EXPECT_EQ(out["last_error"], T("plain.unavailable"));
  EXPECT_EQ(out["last_error_detail"], "heartbeat: tarnel: HTTP 503");
  EXPECT_EQ(out["folders"][0]["state_error"], T("plain.other"));
  EXPECT_EQ(out["update"]["error"], T("plain.unsigned"));
  EXPECT_EQ(out["printer"]["error"], T("plain.no_print"));
  EXPECT_EQ(out["printer"]["error_detail"], "printer: no print system runs on this computer (cupsd)");
  EXPECT_EQ(out["local_data"]["connections"][0]["error"], T("plain.database"));
  // A row without an error gains no detail key, even when its neighbour in the list has one.
  EXPECT_FALSE(out["local_data"]["connections"][1].contains("error_detail"));
  EXPECT_EQ(out["notices"], snap["notices"]);
  json::Ordered calm = {{"last_error", ""}};
  EXPECT_EQ(explainSnapshot(calm), calm) << "no error, nothing added";
}

// The queue's error repeats the address, and its raw text is kept as error_detail. Masking
// therefore has to run before the errors are explained; the other way round, the detail would
// carry the secret.
TEST_F(PlainWords, ThePrintersSecretNeverReachesThePage) {
  const std::string secret = "Zq8r2LkP0aWm";
  json::Ordered snap = {
      {"printer",
       {{"error", ""},
        {"queues",
         {{{"Slug", "facturas"},
           {"uri", "ipp://127.0.0.1:63100/ipp/print/facturas/" + secret},
           {"error", "lpadmin: ipp://127.0.0.1:63100/ipp/print/facturas/" + secret + ": exit status 1"}},
          {{"Slug", "general"}, {"uri", "ipp://127.0.0.1:63100/ipp/print"}}}}}},
  };
  json::Ordered out = explainSnapshot(snap);
  EXPECT_EQ(out["printer"]["queues"][0]["uri"], "ipp://127.0.0.1:63100/ipp/print/facturas/••••••");
  // Without a slash after "print" there is no slug or secret to find, so nothing is masked.
  EXPECT_EQ(out["printer"]["queues"][1]["uri"], "ipp://127.0.0.1:63100/ipp/print") << "no secret, as it is";
  // Searching the whole dump also covers error_detail and any field added later.
  EXPECT_EQ(out.dump().find(secret), std::string::npos) << out.dump();
}

}  // namespace
}  // namespace tarnel::ui
