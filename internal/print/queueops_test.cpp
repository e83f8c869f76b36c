// The Tarnel's queue operations against the stand-in Tarnel: what each order
// turns into, the service applying it, and the person's process waiting for
// the person.
#include "internal/print/queueops.hpp"

#include <gtest/gtest.h>

#include "internal/api/api.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::print {
namespace {

using namespace std::chrono_literals;

// Only a WSD queue gets a port name; prepareOperation chooses by Host and WSD, so the other queues
// leave it empty.
QueueHealth opsQueue(std::string name, std::string host, bool wsd = false) {
  QueueHealth q;
  q.Name = std::move(name);
  q.Host = std::move(host);
  q.WSD = wsd;
  if (wsd) q.Port = "WSD-1";
  return q;
}

// The defaults matter: an empty serial means no serial check, and keep is read only for
// remove_duplicates.
api::Operation op(std::string uuid, std::string kind, std::string queue, std::string to,
                  std::string serial = "", std::string keep = "") {
  api::Operation o;
  o.UUID = std::move(uuid);
  o.Kind = std::move(kind);
  o.Queue = std::move(queue);
  o.To = std::move(to);
  o.Serial = std::move(serial);
  o.Keep = std::move(keep);
  return o;
}

// One queue for each situation: on an address, on WSD without a host, on neither, already by name
// but with capitals and a trailing dot, and a copy that shares the first queue's address.
const std::vector<QueueHealth> kQueues = {opsQueue("Oficina", "10.0.0.5"), opsQueue("Almacén", "", true),
                                          opsQueue("USB", ""), opsQueue("Nombre", "Printer.LAN."),
                                          opsQueue("Oficina (Copia 2)", "10.0.0.5")};

// Replaces the queue list, the resolver and the serial check, so preparing an order reaches
// neither the system nor the network. Fix and Elevated stay unset, so a test that lets a repair
// run has to supply its own.
Operations::Options options() {
  return {.Queues = [](const Context&) -> Result<std::vector<QueueHealth>> { return kQueues; },
          .Resolve =
              [](const Context&, const std::string& name) {
                // Two names resolve; any other, such as unknown.lan, gives an empty list and so a
                // skip.
                return name == "printer.lan" || name == "other.lan" ? std::vector<std::string>{"10.0.0.9"}
                                                                    : std::vector<std::string>{};
              },
          .CheckSerial = [](const Context&, const std::string&, const std::string& serial) -> Error {
            // An order without a serial does not get this far, because prepareOperation passes it
            // before calling the check.
            return serial == "GOOD" ? Error{} : NewError("la impresora no contesta");
          }};
}

// Each row names the one result it expects among fix, skip and error; a row with all three empty
// expects "nothing to do".
TEST(QueueOperations, WhatEachOrderBecomes) {
  Operations ops(options());
  struct Case {
    api::Operation op;
    std::optional<FixSpec> fix;
    std::string skip;
    std::string err;
  };
  // Some rows pin the order of the checks. Row 10 has both a bad name and a missing queue, and the
  // bad name wins. Row 17 keeps the very queue it removes and is refused, row 18 shows that
  // "Oficina*" is compared literally, and row 19 counts a missing copy as nothing to do, while row
  // 6 skips a missing queue.
  const Case cases[] = {
      {op("1", "repoint", "Oficina", "10.0.0.5"), {}, "", ""},
      {op("2", "repoint", "Oficina", "10.0.0.6"),
       FixSpec{.Action = "repoint", .Queue = "Oficina", .From = "10.0.0.5", .To = "10.0.0.6"}, "", ""},
      {op("3", "repoint", "Oficina", "10.0.0.6", "GOOD"),
       FixSpec{.Action = "repoint", .Queue = "Oficina", .From = "10.0.0.5", .To = "10.0.0.6"}, "", ""},
      {op("4", "repoint", "Oficina", "10.0.0.6", "BAD"),
       {},
       "en 10.0.0.6 no contesta la impresora con su número de serie desde este equipo",
       ""},
      {op("5", "repoint", "Almacén", "10.0.0.6"), {}, "«Almacén» no va por IP: no se toca", ""},
      {op("6", "repoint", "Fantasma", "10.0.0.6"), {}, "la cola «Fantasma» ya no está en este equipo", ""},
      {op("7", "use_name", "Almacén", "printer.lan"),
       FixSpec{.Action = "wsd_to_tcp", .Queue = "Almacén", .Host = "printer.lan"}, "", ""},
      {op("8", "use_name", "Oficina", "printer.lan", "GOOD"),
       FixSpec{.Action = "repoint", .Queue = "Oficina", .From = "10.0.0.5", .To = "printer.lan"}, "", ""},
      {op("9", "use_name", "Oficina", "10.0.0.9"), {}, "", "«10.0.0.9» no es un nombre de red"},
      {op("10", "use_name", "Fantasma", "10.0.0.9"), {}, "", "«10.0.0.9» no es un nombre de red"},
      {op("11", "use_name", "Fantasma", "printer.lan"),
       {},
       "la cola «Fantasma» ya no está en este equipo",
       ""},
      {op("12", "use_name", "Nombre", "printer.lan"), {}, "", ""},
      {op("13", "use_name", "Oficina", "unknown.lan"),
       {},
       "este equipo no resuelve «unknown.lan»: sigue por IP",
       ""},
      {op("14", "use_name", "Oficina", "printer.lan", "BAD"),
       {},
       "en «printer.lan» no contesta la impresora con su número de serie desde este equipo: sigue por IP",
       ""},
      {op("15", "use_name", "USB", "other.lan"), {}, "«USB» no va por IP ni por WSD: no se toca", ""},
      {op("16", "remove_duplicates", "Oficina (Copia 2)", "", "", "Oficina"),
       FixSpec{.Action = "remove", .Queue = "Oficina (Copia 2)"}, "", ""},
      {op("17", "remove_duplicates", "Oficina", "", "", "Oficina"),
       {},
       "no está «Oficina», la que se queda: no se quita «Oficina»",
       ""},
      {op("18", "remove_duplicates", "Oficina (Copia 2)", "", "", "Oficina*"),
       {},
       "no está «Oficina*», la que se queda: no se quita «Oficina (Copia 2)»",
       ""},
      {op("19", "remove_duplicates", "Fantasma", "", "", "Oficina"), {}, "", ""},
      {op("20", "rename", "Oficina", ""), {}, "", "operación desconocida: rename"},
  };
  for (const Case& c : cases) {
    // One object can serve all rows because preparing an order leaves the tables alone. The uuid
    // printed on failure identifies the row.
    Operations::Prepared p = ops.prepareOperation(Background(), c.op);
    EXPECT_EQ(p.Fix, c.fix) << c.op.UUID;
    EXPECT_EQ(p.Skip, c.skip) << c.op.UUID;
    EXPECT_EQ(p.Err ? p.Err.Text() : "", c.err) << c.op.UUID;
  }

  // A failed read ends the preparation before the kind is looked at, and the cause follows the
  // message's own prefix.
  Operations::Options broken = options();
  broken.Queues = [](const Context&) -> Result<std::vector<QueueHealth>> { return Fail(NewError("boom")); };
  Operations failing(broken);
  EXPECT_EQ(failing.prepareOperation(Background(), op("1", "repoint", "Oficina", "10.0.0.6")).Err.Text(),
            "no se han podido leer las colas: boom");
}

TEST(QueueOperations, Sentences) {
  EXPECT_EQ(operationLine(op("1", "repoint", "Oficina", "10.0.0.6")),
            "«Oficina» pasará a la dirección actual de la impresora (10.0.0.6).");
  EXPECT_EQ(
      operationLine(op("1", "use_name", "Oficina", "printer.lan")),
      "«Oficina» pasará a buscar la impresora por su nombre de red (printer.lan): así sigue imprimiendo "
      "aunque la impresora cambie de dirección.");
  EXPECT_EQ(operationLine(op("1", "remove_duplicates", "Oficina (Copia 2)", "", "", "Oficina")),
            "Se quitará «Oficina (Copia 2)», una copia de «Oficina», que se queda.");
  // An unknown kind has no sentence, so the bare queue name comes back.
  EXPECT_EQ(operationLine(op("1", "other", "Oficina", "")), "Oficina");
}

// The client is built from the URL and session of tarnel, so tarnel must stay declared first.
struct Stub {
  stub::Tarnel tarnel;
  api::Client client;
  Stub() : client(api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())})) {
    // With a single attempt per call, a count of POSTs equals the number of answers sent; retries
    // inside the client would blur it.
    client.MaxAttempts = 1;
  }
  nlohmann::json answer(const std::string& uuid) {
    std::lock_guard lock(tarnel.state().mu);
    auto& all = stub::FeaturesOf(tarnel).operations;
    // Looks before indexing, since operator[] would add a null entry for an operation that was
    // never answered.
    return all.contains(uuid) ? all[uuid] : nlohmann::json();
  }
  // Counts requests received, including those the stub refused.
  size_t posts(const std::string& uuid) { return tarnel.Http().Count("POST", "operations/" + uuid); }
};

// With Service set and Person unset, person() is false, so repairs go straight through Fix and
// nothing waits.
TEST(QueueOperations, TheServiceAppliesAndAnswers) {
  Stub s;
  std::vector<FixSpec> applied;
  int kicks = 0, changes = 0;
  Operations::Options o = options();
  o.Client = &s.client;
  o.Service = true;
  // One operation for each outcome of a pass: already so, repaired, skipped, bad name, repair that
  // fails, unknown kind.
  o.Wanted = [] {
    return std::vector<api::Operation>{op("a", "repoint", "Oficina", "10.0.0.5"),
                                       op("b", "repoint", "Oficina", "10.0.0.6"),
                                       op("c", "repoint", "Almacén", "10.0.0.6"),
                                       op("d", "use_name", "Oficina", "10.0.0.9"),
                                       op("e", "remove_duplicates", "Oficina (Copia 2)", "", "", "Oficina"),
                                       op("f", "frobnicate", "Oficina", "")};
  };
  // Only the removal fails, with a wrapped ErrNeedsAdmin. In the service even a lack of rights is
  // answered as failed; it does not turn into waiting for a person.
  o.Fix = [&](const Context&, const FixSpec& spec) -> Error {
    applied.push_back(spec);
    return spec.Action == "remove" ? Errorf("%w: Acceso denegado", ErrNeedsAdmin) : Error{};
  };
  o.KickReport = [&] { ++kicks; };
  o.Changed = [&] { ++changes; };
  Operations ops(o);
  ops.opTick(Background());

  // Comparing the whole object also proves that no "error" key is there when the error text is
  // empty.
  EXPECT_EQ(s.answer("a"), (nlohmann::json{{"status", "done"}, {"detail", "ya estaba así"}}))
      << s.answer("a");
  EXPECT_EQ(s.answer("b")["status"], "done");
  EXPECT_EQ(s.answer("c"),
            (nlohmann::json{{"status", "skipped"}, {"detail", "«Almacén» no va por IP: no se toca"}}));
  EXPECT_EQ(s.answer("d"),
            (nlohmann::json{{"status", "failed"}, {"error", "«10.0.0.9» no es un nombre de red"}}));
  EXPECT_EQ(s.answer("e"),
            (nlohmann::json{{"status", "failed"},
                            {"error", "print: this needs administrator rights: Acceso denegado"}}));
  EXPECT_EQ(s.answer("f"),
            (nlohmann::json{{"status", "failed"}, {"error", "operación desconocida: frobnicate"}}));
  // Just b and e reached the fixer; the other four were settled while being prepared.
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0],
            (FixSpec{.Action = "repoint", .Queue = "Oficina", .From = "10.0.0.5", .To = "10.0.0.6"}));
  // The report is kicked once for the pass, not once per operation.
  EXPECT_EQ(kicks, 1);
  EXPECT_GE(changes, 1);
  EXPECT_TRUE(ops.pendingOperationViews().empty());

  // Answered ones are left alone for a day.
  ops.opTick(Background());
  // All six uuids are in handled now, so the second pass neither posts nor kicks.
  EXPECT_EQ(s.posts("b"), 1u);
  EXPECT_EQ(kicks, 1);
}

// The first answer meets a 500, so the uuid is not put in handled and the next pass prepares and
// sends it again.
TEST(QueueOperations, AnAnswerTheTarnelRefusedIsSentAgain) {
  Stub s;
  Operations::Options o = options();
  o.Client = &s.client;
  o.Service = true;
  o.Wanted = [] { return std::vector<api::Operation>{op("a", "repoint", "Oficina", "10.0.0.5")}; };
  Operations ops(o);
  s.tarnel.Http().Script("POST", "operations/a", {stub::Response::Json(500, {{"message", "down"}})});
  ops.opTick(Background());
  // Removes the scripted reply, after which the stub accepts and records the answer.
  s.tarnel.Http().Unhandle("POST", "operations/a");
  ops.opTick(Background());
  // One refused and one accepted request. The third pass below adds none, because the accepted
  // answer has settled the operation.
  EXPECT_EQ(s.posts("a"), 2u);
  EXPECT_EQ(s.answer("a")["status"], "done");
  ops.opTick(Background());
  EXPECT_EQ(s.posts("a"), 2u);
}

// Service is left false and Person unset, so person() is true and a repair is parked until
// RunPendingOperation.
TEST(QueueOperations, ThePersonRunsTheRepair) {
  Stub s;
  std::vector<api::Operation> wanted = {op("w", "repoint", "Oficina", "10.0.0.6"),
                                        op("x", "remove_duplicates", "Oficina (Copia 2)", "", "", "Oficina"),
                                        op("y", "repoint", "Oficina", "10.0.0.5")};
  int elevations = 0;
  // Captured by reference below, like the wanted list, so the test can change the prompt's outcome
  // and withdraw an order while ops lives on.
  Error elevation = ErrAdminDeclined;
  std::vector<FixSpec> elevated;
  Operations::Options o = options();
  o.Client = &s.client;
  o.Wanted = [&] { return wanted; };
  o.Elevated = [&](const Context&, const FixSpec& spec) {
    ++elevations;
    elevated.push_back(spec);
    return elevation;
  };
  o.Fix = [](const Context&, const FixSpec&) -> Error {
    ADD_FAILURE() << "a person's process repairs only through the elevated helper";
    return {};
  };
  Operations ops(o);
  ops.opTick(Background());
  ops.opTick(Background());
  // Waiting is said once; what needs no repair is answered at once.
  EXPECT_EQ(s.posts("w"), 1u);
  EXPECT_EQ(s.answer("w"), (nlohmann::json{{"status", "waiting_user"}}));
  EXPECT_EQ(s.answer("y")["status"], "done");
  std::vector<PendingOperationView> views = ops.pendingOperationViews();
  ASSERT_EQ(views.size(), 2u);
  // Views are sorted by queue name, and "Oficina" comes before "Oficina (Copia 2)" because it is a
  // prefix of it.
  EXPECT_EQ(views[0].Queue, "Oficina");
  EXPECT_EQ(views[0].State, "waiting");
  EXPECT_EQ(views[1].What, "Se quitará «Oficina (Copia 2)», una copia de «Oficina», que se queda.");
  // A result of 0 from rfind with position 0 means the text starts with this prefix, which also
  // fixes the order of the keys.
  EXPECT_EQ(
      json::DumpCompact(views[1].ToJson())
          .rfind(R"json({"uuid":"x","kind":"remove_duplicates","queue":"Oficina (Copia 2)","what":)json", 0),
      0u);
  // Ending at the state shows that the error key is left out while there is no error.
  EXPECT_TRUE(json::DumpCompact(views[1].ToJson()).ends_with(R"json("state":"waiting"})json"));

  // Declined at the prompt: still waiting, the window shows why, the Tarnel hears nothing.
  Error e = ops.RunPendingOperation(Background(), "w");
  EXPECT_EQ(e, ErrAdminDeclined);
  views = ops.pendingOperationViews();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].State, "failed");
  EXPECT_EQ(views[0].Error, ErrAdminDeclined.Text());
  // Still the single POST of the waiting notice. The pass that follows sends nothing either, as
  // the declined operation remains in waiting.
  EXPECT_EQ(s.posts("w"), 1u);
  ops.opTick(Background());
  EXPECT_EQ(s.posts("w"), 1u);

  // Run again and allowed: done.
  elevation = {};
  EXPECT_FALSE(ops.RunPendingOperation(Background(), "w"));
  // The answer replaces waiting_user and has no detail, as a repair was made.
  EXPECT_EQ(s.answer("w"), (nlohmann::json{{"status", "done"}}));
  EXPECT_EQ(elevations, 2);
  EXPECT_EQ(elevated.back(),
            (FixSpec{.Action = "repoint", .Queue = "Oficina", .From = "10.0.0.5", .To = "10.0.0.6"}));
  // A successful answer takes the operation out of waiting, so a second run is turned away before
  // any elevation.
  EXPECT_EQ(ops.RunPendingOperation(Background(), "w").Text(), "eso ya no está pendiente");

  // Withdrawn by the Tarnel: gone from the list at the next pass.
  wanted.erase(wanted.begin() + 1);
  ops.opTick(Background());
  EXPECT_TRUE(ops.pendingOperationViews().empty());
  EXPECT_EQ(ops.RunPendingOperation(Background(), "x").Text(), "eso ya no está pendiente");

  // Without a hook (headless), the person cannot run it.
  Operations::Options bare = options();
  bare.Client = &s.client;
  bare.Wanted = [] { return std::vector<api::Operation>{op("z", "repoint", "Oficina", "10.0.0.7")}; };
  Operations headless(bare);
  headless.opTick(Background());
  EXPECT_EQ(headless.RunPendingOperation(Background(), "z"), errNoElevation);
  EXPECT_EQ(s.answer("z"), (nlohmann::json{{"status", "failed"}, {"error", errNoElevation.Text()}}));
}

}  // namespace
}  // namespace tarnel::print
