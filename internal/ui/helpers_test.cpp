// The UI service's plain functions, as tables of cases.
#include <gtest/gtest.h>

#include "internal/api/api.hpp"
#include "internal/ui/service.hpp"
#include "internal/ui/texts.hpp"

namespace tarnel::ui {
namespace {

// The language is shared by the whole process, so it is set before each test and put back after
// it; a test may then end in English without changing what the next one expects.
class Spanish : public ::testing::Test {
 protected:
  void SetUp() override { SetLanguage("es"); }
  void TearDown() override { SetLanguage("es"); }
};

using Helpers = Spanish;

TEST_F(Helpers, InstallSummary) {
  // Taken from the text table, so the cases check which text is chosen and not its wording.
  const std::string no_admin = T("install.no_admin");
  const std::string needs_driver = T("install.needs_driver");
  std::string long_line(250, 'x');
  // Each "é" takes two bytes, so 210 of them are 420 bytes. The expected cut at 199 * 2 bytes
  // fails if the limit is ever applied to bytes instead of characters.
  std::string long_accented;
  for (int i = 0; i < 210; ++i) long_accented += "é";
  struct Case {
    std::string in, want;
  };
  // Beyond the plain cases, these fix three borders: a known cause wins over an ordinary message,
  // a prefix is dropped only when one unbroken word stands before " : ", and 200 characters pass
  // uncut while 250 do not.
  std::vector<Case> cases = {
      {"", ""},
      {"  \n\t ", ""},
      {"Add-Printer : El controlador no existe.\nEn línea: 1 Carácter: 1\n+ Add-Printer -Name x\n",
       "El controlador no existe."},
      {"+ CategoryInfo x\n~~~~~\n  Add-PrinterPort : Port busy  \n", "Port busy"},
      {"At line:1 char:1\nCategoryInfo : NotSpecified\nFullyQualifiedErrorId : X\nreal reason",
       "real reason"},
      {"Error 0x80070005 while adding", no_admin},
      {"Add-Printer : ACCESS IS DENIED.\nsomething else", no_admin},
      {"Acceso denegado", no_admin},
      {"the printer does not support WSD or IPP", needs_driver},
      {"HRESULT 0x80070BC4", needs_driver},
      {"Unable to query printer x", needs_driver},
      {"+ only\n~ these\n+ lines", ""},
      {"name with blank : stays", "name with blank : stays"},
      {"Word:no blank", "Word:no blank"},
      {long_line, std::string(199, 'x') + "…"},
      {long_accented, long_accented.substr(0, 199 * 2) + "…"},
      {std::string(200, 'y'), std::string(200, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(installSummary(c.in), c.want) << c.in;
}

TEST_F(Helpers, TarnelPage) {
  struct Case {
    std::string addr, tenant, page, want;
  };
  // Extra slashes on either side of a join must not show in the result. The fourth case has a page
  // but no tenant, and the page is left out; the last shows that an empty address still gives
  // "/app".
  std::vector<Case> cases = {
      {"https://t.example/", "ten-1", "/printers", "https://t.example/app/ten-1/printers"},
      {"https://t.example///", "ten-1", "//printers", "https://t.example/app/ten-1/printers"},
      {"https://t.example", "ten-1", "", "https://t.example/app/ten-1"},
      {"https://t.example", "", "printers", "https://t.example/app"},
      {"", "", "", "/app"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarnelPage(c.addr, c.tenant, c.page), c.want) << c.addr << " " << c.page;
}

TEST_F(Helpers, SameTarnel) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The second case has blanks outside the slashes, so it holds only if the blanks are trimmed
  // first. The port case keeps two servers on one host apart.
  std::vector<Case> cases = {
      {"https://Tarnel.Example/", "http://tarnel.example", true},
      {"  https://tarnel.example//  ", "tarnel.example", true},
      {"HTTPS://tarnel.example", "tarnel.example", true},
      {"https://tarnel.example", "https://tarnel.example:8443", false},
      {"https://tarnel.example", "https://other.example", false},
      {"https://tarnel.example/a", "https://tarnel.example/b", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameTarnel(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST_F(Helpers, HumanBytes) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // Each unit is tried on both sides of its border. 1536 is exactly 1.5 KB and prints as "2 KB",
  // and 1073741823 is one byte short of a gigabyte, so it stays in megabytes and rounds to "1024.0
  // MB". Nothing is larger than GB, hence "5120.0 GB" for five times 2^40.
  std::vector<Case> cases = {
      {-5, "?"},
      {0, "?"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1536, "2 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {int64_t(5) << 40, "5120.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST_F(Helpers, NormalisesTheTypedTarnelAddress) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"  tarnel.example///  ", "https://tarnel.example"},
      {"http://tarnel.example/", "http://tarnel.example"},
      {"https://tarnel.example", "https://tarnel.example"},
      {"HTTP://tarnel.example", "HTTP://tarnel.example"},
      {"httpd.office.local", "https://httpd.office.local"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normaliseTarnel(c.in), c.want) << c.in;
}

TEST_F(Helpers, AllowLinesAndTheApiConnection) {
  // Blanks are put around each value that is trimmed, and the login is blanks alone, so this
  // connection must come out as "bearer_static". Of the five lines two are blank, which leaves the
  // three rules checked below in their order.
  auto c = apiConnection("id-1", "ERP", " https://erp.example/api// ", "  ", "ana", " data.token ",
                         {"post /orders", "  /items  ", "", "   ", "delete /x /ignored more"});
  ASSERT_EQ(c.Allow.size(), 3u);
  EXPECT_EQ(c.Allow[0], (config::AllowRule{"POST", "/orders"}));
  EXPECT_EQ(c.Allow[1], (config::AllowRule{"GET", "/items"}));
  EXPECT_EQ(c.Allow[2], (config::AllowRule{"DELETE", "/x"}));
  EXPECT_EQ(c.Kind, "api");
  EXPECT_EQ(c.BaseURL, "https://erp.example/api");
  ASSERT_TRUE(c.Auth);
  EXPECT_EQ(c.Auth->Kind, "bearer_static");
  EXPECT_EQ(c.Auth->LoginURL, "");
  EXPECT_EQ(c.Auth->UserField, "login");
  EXPECT_EQ(c.Auth->PassField, "password");
  EXPECT_EQ(c.Auth->TokenPath, "data.token");
  // Fields that an "api" connection does not use stay empty.
  EXPECT_TRUE(c.Host.empty() && c.Database.empty() && c.TarnelUUID.empty());

  // The same call with a login address switches the kind, and an empty list of lines gives no
  // rules.
  auto l = apiConnection("", "ERP", "https://erp.example", " https://erp.example/login ", "", "", {});
  EXPECT_EQ(l.Auth->Kind, "bearer_login");
  EXPECT_EQ(l.Auth->LoginURL, "https://erp.example/login");
  EXPECT_TRUE(l.Allow.empty());
}

TEST_F(Helpers, FriendlyGivesThePersonTheTarnelsOwnWords) {
  // Goes through the client's own errorFrom, so the cases depend on how a reply's status and body
  // are read and not on an error made by hand.
  auto api_err = [](int status, std::string body) { return api::errorFrom(status, body); };
  struct Case {
    std::string what;
    Error in;
    std::string want;
  };
  Error plain = NewError("not connected");
  // The cases run from the most exact words to the least: a field's own message wins over the
  // general one, which is used when the fields carry none. Wrapping such as "add folder" must not
  // reach the person.
  std::vector<Case> cases = {
      {"field message",
       Wrap(api_err(422, R"({"message":"Invalid","errors":{"path":["La ruta ya existe"]}})"), "add folder"),
       "La ruta ya existe"},
      {"fields without messages", api_err(422, R"({"message":"Invalid","errors":{"path":[]}})"), "Invalid"},
      {"message only", api_err(409, R"({"message":"Ya existe"})"), "Ya existe"},
      {"dropped computer", Wrap(api::ErrDisconnected, "pull"), "Desconectado: vuelve a emparejar"},
      {"no session", Wrap(api::ErrNotConnected, "add output folder"),
       "Este equipo no está conectado al Tarnel ahora mismo. Conéctalo en «Conexión» o espera a que se "
       "reconecte, y vuelve a intentarlo."},
      {"anything else", plain, "not connected"},
  };
  for (const auto& c : cases) {
    Error got = friendly(c.in);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got.Text(), c.want) << c.what;
  }
  // An error with no better words comes back equal to the one given, and no error stays no error.
  EXPECT_EQ(friendly(plain), plain);
  EXPECT_FALSE(friendly(Error{}));
  SetLanguage("en");
  EXPECT_EQ(friendly(api::ErrDisconnected).Text(), "Disconnected: pair again");
  // The sentinel stays findable under the words.
  Error no_session = friendly(Wrap(api::ErrNotConnected, "send"));
  EXPECT_TRUE(Is(no_session, api::ErrNotConnected));
  EXPECT_EQ(no_session.Text(),
            "This computer is not connected to the Tarnel right now. Connect it in “Connection” or wait for "
            "it to reconnect, and try again.");
}

TEST_F(Helpers, ServiceErrorsInWordsForAPerson) {
  EXPECT_FALSE(serviceError(Error{}));
  EXPECT_EQ(serviceError(Wrap(ErrElevationDeclined, "install")).Text(),
            "No se ha dado la contraseña de administrador, así que no se ha cambiado nada.");
  // %w keeps the sentinel findable inside the longer text, so the detail "exit status 3" can be
  // expected after the translated sentence.
  Error detailed = ErrorfV("%w: exit status 3", {FormatArg(ErrNoAdminRights)});
  EXPECT_EQ(
      serviceError(detailed).Text(),
      "No se han podido obtener permisos de administrador: administrator rights could not be obtained: exit "
      "status 3");
  Error other = NewError("service: install | uninstall");
  EXPECT_EQ(serviceError(other), other);
}

TEST_F(Helpers, NativeTexts) {
  EXPECT_EQ(T("open"), "Abrir Tarnel Local");
  EXPECT_EQ(T("pick.cancel"), "_Cancelar") << "the pickers' buttons, with their mnemonic";
  EXPECT_EQ(T("pick.accept"), "_Aceptar");
  SetLanguage("EN");  // only the exact lower-case names switch
  EXPECT_EQ(T("open"), "Abrir Tarnel Local");
  SetLanguage("en");
  EXPECT_EQ(T("open"), "Open Tarnel Local");
  // An unknown key comes back as itself, so a missing text shows up by its name.
  EXPECT_EQ(T("no.such.key"), "no.such.key");
  EXPECT_EQ(Tf("queue", {"3"}), "Queued: 3");
  EXPECT_TRUE(Tf("edit_confirm_body", {"a.pdf", "2 KB", "Oficina"})
                  .starts_with("The Tarnel wants to bring “a.pdf” (2 KB) to this computer"));
}

}  // namespace
}  // namespace tarnel::ui
