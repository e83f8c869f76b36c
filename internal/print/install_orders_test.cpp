// The Tarnel's installation orders against the stand-in Tarnel: driver
// packages it serves, the reports it takes (or refuses), the serial check
// over SNMP against snmpd, and the person's installs from the office list.
#include "internal/print/install_orders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/api/endpoints_pairing.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/fleet/snmp_testing.hpp"
#include "internal/print/install_test.hpp"
#include "tests/support/peers/peers.hpp"
#include "tests/support/pwsh/computer.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::print {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::makeZip;
using testing::TempDir;

// Drives Installs through its life: Apply hands it a list of orders, installTick works them in a
// service session, and RunPendingInstall or InstallOffice work them in a person's session. An
// order passes from choosing a host, through fetching and unpacking its package, to the install
// and then the report. Tests swap single steps by filling in the hooks given to the constructor;
// hooks left out fall back to the client and the real installer. The fixture pairs a stub Tarnel
// with a client limited to one attempt, so a refused request shows up as exactly one counted call.
struct Fixture {
  stub::Tarnel tarnel;
  api::Client client;
  Fixture() : client(api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())})) {
    client.MaxAttempts = 1;
  }
};

// Leaves the serial, driver and options unset. An order without a serial goes ahead without the
// SNMP check, so tests that need the check set Serial themselves.
api::Install order(std::string uuid, std::string queue, std::string host) {
  api::Install o;
  o.UUID = std::move(uuid);
  o.Queue = std::move(queue);
  o.Host = std::move(host);
  return o;
}

TEST(InstallOrders, ServiceOrderWithPackageFallbackAndAReportRefusedOnce) {
  // The search for leftover package folders further down reads the temporary directory, so it must
  // not be shared with tests running at the same time.
  testing::PrivateTmp tmp;
  fleet::testing::Snmpd snmpd;
  TARNEL_NEED_PEER(fleet::testing::Snmpd::Installed(), "snmpd is not installed");
  // The printer says AB-123 while the order below asks for ab123: the two must match with case and
  // the dash set aside.
  Error started = snmpd.Start("override .1.3.6.1.2.1.43.5.1.1.17.1 octet_str \"AB-123\"\n");
  TARNEL_NEED_PEER(!started, started.Text());

  Fixture f;
  TempDir dir;
  fs::path zip = dir.path / "pkg.zip";
  // Both packages are built at one path, so the digest and bytes of the first are taken before the
  // second makeZip truncates the file.
  makeZip(zip, {{"../x.inf", "evil"}});
  std::string evil = fileSHA256(zip).value();
  std::string evil_bytes = fsutil::ReadFile(zip).value();
  makeZip(zip, {{"Driver/x64/gen.inf", "[Version]"}, {"Driver/x64/gen.cat", "cat"}});
  std::string good_bytes = fsutil::ReadFile(zip).value();
  stub::AddDriver(f.tarnel, 7, good_bytes);
  stub::AddDriver(f.tarnel, 8, evil_bytes);
  {
    // Both orders must be known to the stub before the first round, as the reports are read back
    // from these entries. The lock covers just the seeding.
    std::lock_guard lock(f.tarnel.state().mu);
    auto& inst = stub::FeaturesOf(f.tarnel).installs;
    inst["o-1"] = {{"uuid", "o-1"}, {"status", "pending"}};
    inst["o-2"] = {{"uuid", "o-2"}, {"status", "pending"}};
  }

  TARNEL_NEED_PWSH();
  // The pnputil replacement adds nothing to this driver store, so the driver is put there
  // beforehand for Add-PrinterDriver to find.
  testpwsh::WindowsComputer ps({{"driver_store", {"Gen PCL"}}});
  std::vector<fs::path> infs;
  // Exit status 3010 with a restart notice counts as success: the order installed through it ends
  // as done.
  SetPnputil([&](const Context&, const fs::path& inf) -> Result<PnputilRun> {
    infs.push_back(inf);
    return PnputilRun{.Exit = 3010, .Output = "Driver package added. A restart is needed."};
  });
  // The first report for o-1 is answered with 422, which leaves an outcome that is known here but
  // not yet accepted by the Tarnel.
  f.tarnel.Http().Script("POST", "installs/o-1", {stub::Response::Json(422, {{"message", "try later"}})});
  int rereads = 0;
  // Held outside Installs so that the marks outlive one session's loop and can be handed to the
  // next.
  auto tried = std::make_shared<OrderMarks>();
  Installs in({.Service = true,
               .Client = &f.client,
               .SNMP = [&] { return fleet::Settings{.Community = "public", .Port = snmpd.Port()}; },
               .RereadCaps = [&] { ++rereads; },
               .Tried = tried});

  api::Install good = order("o-1", "Oficina 2", "printer.invalid");
  good.Serial = "ab123";
  good.FallbackHost = "127.0.0.1";
  good.Location = "Planta 2";
  good.Options = {{"duplex", "long"}};
  // The digest is upper case with blanks around it and must still match after trimming and case
  // folding. A Size of 0 does not make the real, larger package a mismatch.
  good.Driver = api::InstallDriver{.ID = 7,
                                   .Name = "Gen PCL",
                                   .Inf = "Driver/x64/gen.inf",
                                   .File = "drivers/pkg.zip",
                                   .Size = 0,
                                   .SHA256 = "  " + strutil::ToUpper(crypto::Sha256Hex(good_bytes)) + " "};
  // The digest is the true one for these bytes, so the download passes and the refusal has to come
  // from unpacking. The archive has no ok.inf either, yet the error names the entry that leaves
  // the folder.
  api::Install bad = order("o-2", "Mala", "127.0.0.1");
  bad.Driver =
      api::InstallDriver{.ID = 8, .Name = "Gen", .Inf = "ok.inf", .File = "", .Size = 0, .SHA256 = evil};
  in.Apply({good, bad});
  // One round works both orders, and the refusal of one does not stop the other.
  in.installTick(Background());

  // One .inf for two orders: the refused package did not get as far as pnputil, nor to a script.
  ASSERT_EQ(infs.size(), 1u);
  EXPECT_EQ(infs[0].filename(), "gen.inf");
  ASSERT_EQ(ps.Scripts().size(), 1u);
  json::Value made = ps.State()["printers"];
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["Name"], "Oficina 2");
  EXPECT_EQ(made[0]["DriverName"], "Gen PCL");
  EXPECT_EQ(made[0]["PortName"], "IP_127.0.0.1");
  EXPECT_EQ(made[0]["Location"], "Planta 2");
  EXPECT_EQ(made[0]["Config"]["DuplexingMode"], "TwoSidedLongEdge");
  // The 422 is not retried within the round; the outcome waits for the next one.
  EXPECT_EQ(f.tarnel.Http().Count("POST", "installs/o-1"), 1u);
  auto refused = stub::InstallOrder(f.tarnel, "o-2").value();
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["error"], "print: install refused: \"../x.inf\" leaves the package folder");
  EXPECT_EQ(refused["via"], "") << "how the queue reaches the printer is told only of a success";
  // One reread for a round with one success and one refusal.
  EXPECT_EQ(rereads, 1);
  // The folders of downloaded packages are gone after the success as well as after the refusal.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("tarnel-local-pkg-")) << e.path();

  // The next round sends the kept outcome, and installs nothing again.
  f.tarnel.Http().Unhandle("POST", "installs/o-1");
  in.installTick(Background());
  EXPECT_EQ(infs.size(), 1u);
  EXPECT_EQ(ps.Scripts().size(), 1u);
  // The report sent a round later still carries the via and summary worked out at install time.
  auto done = stub::InstallOrder(f.tarnel, "o-1").value();
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["via"], "ip_fallback");
  EXPECT_EQ(done["summary"],
            "este equipo no resuelve «printer.invalid» o no contesta ahí la impresora: instalada por IP "
            "(127.0.0.1)");
  // Once the report is accepted a further round sends nothing: the count of 2 is the refused post
  // plus the accepted one.
  in.installTick(Background());
  EXPECT_EQ(f.tarnel.Http().Count("POST", "installs/o-1"), 2u);

  // A later session's loop over the same marks leaves the orders tried here alone.
  Installs next({.Service = true, .Client = &f.client, .Tried = tried});
  next.Apply({good, bad});
  next.installTick(Background());
  EXPECT_EQ(infs.size(), 1u);
  EXPECT_EQ(ps.Scripts().size(), 1u);
  // Still the single report from the first round, so the shared marks cover failed orders as well
  // as finished ones.
  EXPECT_EQ(f.tarnel.Http().Count("POST", "installs/o-2"), 1u);
  // The replacement is global and refers to this test's locals, so it is taken out before they go.
  SetPnputil({});
}

TEST(InstallOrders, WhereThePrinterIsChosen) {
  Fixture f;
  struct Read {
    std::string host;
  };
  std::vector<std::string> asked;
  std::map<std::string, std::string> serials = {{"printer.office", "AB123"}, {"10.0.0.9", "OTHER"}};
  std::vector<InstallSpec> installed;
  std::vector<std::string> reports;
  // Reading, reporting, installing and resolving are all replaced, so what is tested is the choice
  // of host and what follows from it.
  Installs in({.Service = true,
               .Read = [&](const Context&, const std::string& host,
                           const fleet::ReadOptions&) -> Result<fleet::Reading> {
                 asked.push_back(host);
                 if (!serials.contains(host)) return Fail(NewError("no answer"));
                 fleet::Reading r;
                 r.Serial = serials[host];
                 return r;
               },
               .Report =
                   [&](const Context&, const std::string& uuid, bool ok, const std::string& err,
                       const std::string& via, const std::string&) {
                     reports.push_back(uuid + ":" + (ok ? "done" : "failed:" + err) + ":" + via);
                     return Error{};
                   },
               .Install =
                   [&](const Context&, const InstallSpec& s) {
                     installed.push_back(s);
                     return Error{};
                   },
               .Resolve =
                   [](const Context&, const std::string& name) {
                     // One name resolves. For gone.office the empty list ends the matter before
                     // SNMP, which is why it is missing from the hosts asked.
                     return name == "printer.office" ? std::vector<std::string>{"10.0.0.7"}
                                                     : std::vector<std::string>{};
                   }});
  api::Install by_ip = order("a", "A", "10.0.0.5");
  api::Install by_name = order("b", "B", "printer.office");
  // Matches the AB123 the printer gives once case and dash are ignored.
  by_name.Serial = "ab-123";
  api::Install nowhere = order("c", "C", "gone.office");
  nowhere.Serial = "x1";
  // This address answers, but with serial OTHER, so it is neither installed nor reported: the
  // right printer may turn up in a later round.
  api::Install other = order("d", "D", "10.0.0.9");
  other.Serial = "AB123";
  in.Apply({by_ip, by_name, nowhere, other});
  in.installTick(Background());
  EXPECT_EQ(reports, (std::vector<std::string>{"a:done:ip", "b:done:name"}));
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(installed[1].Host, "printer.office");
  EXPECT_EQ(asked, (std::vector<std::string>{"printer.office", "10.0.0.9"})) << "no SNMP without a serial";

  // Nothing again before 6 hours; not found is not reported.
  in.installTick(Background());
  EXPECT_EQ(reports.size(), 2u);

  // A person's session does nothing in its rounds.
  Installs person({.Service = false, .Report = [&](auto&&...) {
                     ADD_FAILURE() << "reported";
                     return Error{};
                   }});
  // This order needs no serial check and was installed above, so only the kind of session can hold
  // it back.
  person.Apply({by_ip});
  person.installTick(Background());
}

TEST(InstallOrders, FetchingThePackage) {
  Fixture f;
  stub::AddDriver(f.tarnel, 1, "12345678");
  // The limit equals the package's 8 bytes and must let it through; the limit of 7 below is one
  // too few.
  Installs in({.Client = &f.client, .MaxPackageBytes = 8});
  api::InstallDriver d{.ID = 1,
                       .Name = "",
                       .Inf = "",
                       .File = "drivers/pkg.zip",
                       .Size = 0,
                       .SHA256 = crypto::Sha256Hex("12345678")};
  auto ok = in.fetchDriver(Background(), d);
  ASSERT_TRUE(ok) << ok.error().Text();
  // The file takes its name from the last part of File, and its mode keeps it to the owner.
  EXPECT_EQ(ok->Path.filename(), "pkg.zip");
  EXPECT_EQ(fsutil::Mode(ok->Path).value_or(0), 0600u);
  // The caller owns the download: Cleanup removes the folder around the file, and Path stays
  // behind as a mere name.
  ok->Cleanup();
  EXPECT_FALSE(fs::exists(ok->Path.parent_path()));

  // An empty File does not stop the download, so the refusal below is about size.
  d.File = "";
  Installs small({.Client = &f.client, .MaxPackageBytes = 7});
  EXPECT_EQ(small.fetchDriver(Background(), d).error().Text(), "install: the package is larger than allowed");
  // Well formed but wrong, so the package is fetched first and then refused, with both digests in
  // the message.
  d.SHA256 = std::string(64, 'a');
  EXPECT_EQ(in.fetchDriver(Background(), d).error().Text(),
            "install: the package is not the one the Tarnel described (sha256 " +
                crypto::Sha256Hex("12345678") + ", expected " + std::string(64, 'a') + ")");
  // Counted before the malformed digest is tried: 63 characters must be refused without a request,
  // leaving the count unchanged.
  size_t downloads = f.tarnel.Http().Count("GET", "drivers/{id}");
  d.SHA256 = std::string(63, 'a');
  EXPECT_EQ(in.fetchDriver(Background(), d).error().Text(),
            "install: the Tarnel gave no sha256 for the package");
  EXPECT_EQ(f.tarnel.Http().Count("GET", "drivers/{id}"), downloads);
  d.ID = 99;
  // A well-formed digest again, so that the failure comes from the download of an id the stub does
  // not serve.
  d.SHA256 = std::string(64, 'a');
  EXPECT_THAT(in.fetchDriver(Background(), d).error().Text(),
              HasSubstr("install: downloading the package: "));
}

TEST(PersonInstalls, PendingViewsAndTheirStates) {
  // Holds the install of B open until the test has looked at its running state.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::vector<std::string> reports;
  // The report for B comes from the second thread.
  std::mutex mu;
  Installs in({.Service = false,
               .Report =
                   [&](const Context&, const std::string& uuid, bool ok, const std::string& err,
                       const std::string&, const std::string&) {
                     std::lock_guard lock(mu);
                     reports.push_back(uuid + ":" + (ok ? "done" : err));
                     return Error{};
                   },
               .Install =
                   [&](const Context&, const InstallSpec& s) {
                     if (s.Queue == "B") {
                       started = true;
                       released.wait();
                     }
                     return Error{};
                   },
               .Resolve = [](const Context&, const std::string&) { return std::vector<std::string>{}; }});
  api::Install b = order("ub", "B", "10.0.0.2");
  // A driver with no fields filled in is enough for the view to say package true.
  b.Driver = api::InstallDriver{};
  api::Install a = order("ua", "A", "gone.office");
  a.Serial = "S1";
  // Given as B then A; the views come back sorted by queue, so A is at index 0 and B at 1.
  in.Apply({b, a});
  auto views = in.pendingInstallViews();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].Queue, "A");
  EXPECT_EQ(json::DumpCompact(views[1].ToJson()),
            R"({"uuid":"ub","queue":"B","host":"10.0.0.2","package":true,"state":"waiting"})");

  EXPECT_EQ(in.RunPendingInstall(Background(), "nope").Text(), "esa instalación ya no está pendiente");
  // Nothing resolves here, so the serial cannot be confirmed. A service round keeps quiet about
  // this, but a person who asked for the install gets the error and the Tarnel a report.
  Error e = in.RunPendingInstall(Background(), "ua");
  EXPECT_EQ(e.Text(),
            "la impresora no contesta desde este equipo en gone.office con su número de serie: ¿está "
            "encendida y en "
            "esta red?");
  views = in.pendingInstallViews();
  // The failed order stays in the list with its error, so the person can see why and try again.
  EXPECT_EQ(views[0].State, "failed");
  EXPECT_EQ(views[0].Error, e.Text());
  EXPECT_EQ(reports, (std::vector<std::string>{"ua:" + e.Text()})) << "the person's failure is reported";

  // b has a driver without a package here: the install function is replaced,
  // so only its running mark matters.
  b.Driver.reset();
  in.Apply({b, a});
  std::thread first([&] { EXPECT_FALSE(in.RunPendingInstall(Background(), "ub")); });
  while (!started) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(in.pendingInstallViews()[1].State, "running");
  // A second run of an order under way is turned down at once; it does not wait for the first.
  EXPECT_EQ(in.RunPendingInstall(Background(), "ub").Text(), "ya se está instalando");
  // Must come before join, since the thread is blocked in the install until then.
  release.set_value();
  first.join();
  // A success does not take the order off the list; its state goes back to waiting.
  EXPECT_EQ(in.pendingInstallViews()[1].State, "waiting");

  Installs service({.Service = true});
  service.Apply({a, b});
  EXPECT_TRUE(service.pendingInstallViews().empty());
  Installs offline({});
  // Without a client or hooks the missing connection is told first, ahead of the order not being
  // in the list.
  EXPECT_EQ(offline.RunPendingInstall(Background(), "ua"), api::ErrNotConnected);
}

TEST(PersonInstalls, InstallOfficeWaitsForTheOrderThenInstalls) {
  Fixture f;
  stub::SetOfficePrinters(f.tarnel, nullptr,
                          {{{"unit", 12}, {"name", "Sótano"}, {"ip", "10.0.0.12"}, {"installable", true}}});
  std::atomic<int> pulls{0};
  std::atomic<int> installs{0};
  // The PullConfig hook has to call Apply on the object it is being passed to, so it goes through
  // this pointer, set before InstallOffice runs.
  Installs* self = nullptr;
  Installs in({.Service = false,
               .Client = &f.client,
               .Install =
                   [&](const Context&, const InstallSpec& s) {
                     EXPECT_EQ(s.Host, "10.0.0.12");
                     ++installs;
                     return Error{};
                   },
               .PullConfig = [&](const Context& ctx) -> Error {
                 // The order shows only from the third pull on.
                 if (++pulls < 3) return {};
                 auto cfg = api::FetchConfig(ctx, f.client, "");
                 if (!cfg) return cfg.error();
                 self->Apply(cfg->Config ? cfg->Config->Installs : std::vector<api::Install>{});
                 return {};
               },
               .AwaitPause = 10ms});
  self = &in;
  auto [reply, err] =
      in.InstallOffice(Background(), 12, {.Queue = "Sótano", .Duplex = "", .Colour = std::nullopt});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Via, "window");
  EXPECT_EQ(reply->Install.Status, "done") << "the order's status as the Tarnel gives it after the report";
  EXPECT_EQ(installs, 1);
  // At least three, as the order cannot appear sooner; further pulls are allowed.
  EXPECT_GE(pulls, 3);

  {
    std::lock_guard lock(f.tarnel.state().mu);
    // With via service the install belongs to the service, so the call returns at once and the
    // install count stays at 1.
    stub::FeaturesOf(f.tarnel).install_via = "service";
  }
  auto [later, err2] = in.InstallOffice(Background(), 12, {});
  EXPECT_FALSE(err2);
  EXPECT_EQ(later->Via, "service");
  EXPECT_EQ(installs, 1);

  // With no PullConfig the order cannot arrive, and AwaitFor bounds the wait to 30 ms. The reply
  // is still returned next to the error, because the Tarnel did take the request.
  Installs never({.Client = &f.client, .AwaitFor = 30ms, .AwaitPause = 10ms});
  {
    std::lock_guard lock(f.tarnel.state().mu);
    stub::FeaturesOf(f.tarnel).install_via = "window";
  }
  auto [r3, err3] = never.InstallOffice(Background(), 12, {});
  EXPECT_TRUE(r3);
  EXPECT_EQ(err3.Text(),
            "el Tarnel aún no ha mandado la orden a este equipo: inténtalo de nuevo en un momento");
}

TEST(OfficePrinters, MarkInstalledHere) {
  auto info = [](std::string name, std::string uri, std::string desc = "") {
    Info i;
    i.Name = std::move(name);
    i.Capabilities.URI = std::move(uri);
    i.Capabilities.Description = std::move(desc);
    return i;
  };
  auto office = [](std::string ip, std::string here) {
    api::OfficePrinter p;
    p.IP = std::move(ip);
    p.InstalledHere = std::move(here);
    return p;
  };
  // Four ways for a queue to be recognised: by the address in its URI, by its queue name, by its
  // description behind a papercut: prefix, and by a bracketed IPv6 address.
  std::vector<Info> local = {info("Recepción", "ipp://192.168.1.20:631/ipp/print"),
                             info("Impresion_Sotano", "socket://10.1.1.1:9100"),
                             info("Q3", "papercut:socket://printer.office.:9100", "Planta 3"),
                             info("V6", "ipp://[fe80::1]:631/ipp")};
  // An address match replaces the old mark, so Otra becomes Recepción. Impresión Sótano matches
  // through its CUPS form, and Nada matches nothing and is cleared. The blanks around
  // printer.office and the final dot in the Q3 URI are ignored.
  std::vector<api::OfficePrinter> list = {office("192.168.1.20", "Otra"), office("", "Impresión Sótano"),
                                          office("", "Planta 3"),         office("", "Nada"),
                                          office(" printer.office ", ""), office("fe80::1", "")};
  markInstalledHere(list, local);
  std::vector<std::string> got;
  for (const auto& p : list) got.push_back(p.InstalledHere);
  EXPECT_EQ(got, (std::vector<std::string>{"Recepción", "Impresion_Sotano", "Q3", "", "Q3", "V6"}));

  // With no local queues there is nothing to compare against, so the mark is kept, where the
  // longer list above cleared it.
  std::vector<api::OfficePrinter> kept = {office("1.2.3.4", "Nada")};
  markInstalledHere(kept, {});
  EXPECT_EQ(kept[0].InstalledHere, "Nada");
}

}  // namespace
}  // namespace tarnel::print
