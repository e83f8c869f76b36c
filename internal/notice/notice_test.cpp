#include "internal/notice/notice.hpp"

#include <gtest/gtest.h>

#include "internal/notice/catalogue.hpp"

namespace tarnel::notice {
namespace {

// The language is the process's own: every test leaves it in Spanish.
class Notices : public ::testing::Test {
 protected:
  void TearDown() override { SetLanguage("es"); }
};

TEST_F(Notices, EveryKeyRendersInBothLanguagesWithItsArguments) {
  struct Case {
    std::string_view key;
    std::vector<std::string> args;
  } cases[] = {
      {FolderNotRegistered, {"name", "Facturas", "path", "C:\\Facturas"}},
      {FolderDeleteNotAllowed, {"name", "Facturas"}},
      {FolderForbidden, {"name", "Todo", "path", "C:\\"}},
      {OutputNotRegistered, {"name", "Salida", "path", "D:\\Salida"}},
      {PrinterPinInTheClear, {"printer", "Oficina 2"}},
      {ServiceNoPrinters, {}},
      {ServiceNoSumatra, {}},
      {ServiceUpdateFailed, {"version", "1.6.0", "error", "firma no válida"}},
  };
  EXPECT_EQ(detail::catalogue().at("es").size(), std::size(cases));
  for (const Case& c : cases) {
    Notice n = New(c.key, c.args);
    SetLanguage("es");
    std::string es = Text(n.Key, n.Args);
    SetLanguage("en");
    std::string en = Text(n.Key, n.Args);
    EXPECT_NE(es, en) << c.key;
    EXPECT_NE(es, c.key);
    EXPECT_NE(en, c.key);
    EXPECT_TRUE(detail::catalogue().at("en").contains(c.key)) << c.key;
    for (const auto& [name, value] : n.Args) {
      for (const std::string& text : {es, en}) {
        EXPECT_NE(text.find(value), std::string::npos) << c.key << ": " << text;
        EXPECT_EQ(text.find(":" + name), std::string::npos) << c.key << ": " << text;
      }
    }
  }
}

TEST_F(Notices, TextsAsThePersonReadsThem) {
  Notice n = New(FolderNotRegistered, {"name", "Facturas", "path", "C:\\Facturas"});
  EXPECT_EQ(Text(n.Key, n.Args),
            "El Tarnel pide vigilar «Facturas» en C:\\Facturas, una carpeta que no se registró desde este "
            "equipo: no se vigila. Si es tuya, dala de alta aquí, en Carpetas.");
  SetLanguage("en");
  EXPECT_EQ(Text(n.Key, n.Args),
            "The Tarnel is asking to watch “Facturas” at C:\\Facturas, a folder that was not registered from "
            "this computer: it is not being watched. If it is yours, add it here, under Folders.");
  EXPECT_EQ(Text(ServiceUpdateFailed, {{"version", "1.6.0"}, {"error", "sin red"}}),
            "Tarnel Local could not update itself to version 1.6.0 on this computer (sin red). It goes on "
            "with the one it had and tries again tomorrow; if it keeps failing, install the new version by "
            "hand.");
}

TEST_F(Notices, Rendering) {
  // A missing argument leaves its placeholder as it stands.
  EXPECT_EQ(Text(OutputNotRegistered, {{"name", "Salida"}}),
            "El Tarnel pide escribir en «Salida» (:path), una carpeta que no se registró desde este equipo: "
            "no se escribe nada ahí.");
  // An unknown key renders as itself, arguments and all.
  EXPECT_EQ(Text("no.such_key", {{"name", "x"}}), "no.such_key");
  EXPECT_EQ(Text(":name here", {{"name", "x"}}), ":name here");
}

TEST_F(Notices, LongerArgumentNamesGoFirst) {
  EXPECT_EQ(detail::fill(":names and :name", {{"name", "N"}, {"names", "MANY"}}), "MANY and N");
  EXPECT_EQ(detail::fill(":name and :names", {{"names", "MANY"}, {"name", "N"}}), "N and MANY");
  // A value holding a shorter name's placeholder is replaced in the later step.
  std::string text = Text(ServiceUpdateFailed, {{"version", ":error!"}, {"error", "E"}});
  EXPECT_NE(text.find("versión E! en"), std::string::npos) << text;
  // Names of equal length never touch each other's placeholders.
  EXPECT_EQ(detail::fill(":ab :ba", {{"ab", "1"}, {"ba", "2"}}), "1 2");
}

TEST_F(Notices, SetLanguageTakesOnlyKnownCodes) {
  for (std::string_view code : {"", "fr", "EN", "en-GB", " es"}) {
    SetLanguage("en");
    SetLanguage(code);
    EXPECT_EQ(Text(ServiceNoPrinters).substr(0, 4), "This") << "code " << code;
  }
  SetLanguage("es");
  EXPECT_EQ(Text(ServiceNoPrinters).substr(0, 4), "Este");
}

TEST_F(Notices, BuildingAndSerialising) {
  EXPECT_EQ(New("k", {"a", "1", "b"}), (Notice{.Key = "k", .Args = {{"a", "1"}}}));
  EXPECT_EQ(New("k"), (Notice{.Key = "k", .Args = {}}));
  EXPECT_EQ(json::DumpCompact(New("k").ToJson()), R"({"key":"k"})");
  Notice n = New(FolderDeleteNotAllowed, {"name", "A"});
  EXPECT_EQ(json::DumpCompact(n.ToJson()), R"({"key":"folder.delete_not_allowed","args":{"name":"A"}})");
  EXPECT_EQ(json::DecodeText<Notice>(json::DumpCompact(n.ToJson())).value(), n);

  EXPECT_EQ(Texts({}), std::nullopt);
  EXPECT_EQ(json::DumpCompact(json::Encode(Texts({}))), "null");
  EXPECT_EQ(Texts({New(ServiceNoPrinters), New("x")}),
            (std::vector<std::string>{Text(ServiceNoPrinters), "x"}));
}

TEST(HostOf, Table) {
  struct Case {
    std::string_view uri, host;
  } cases[] = {
      {"ipp://printer.example.com:631/ipp/print", "printer.example.com"},
      {"  socket://192.168.1.5:9100  ", "192.168.1.5"},
      {"ipps://[2001:db8::1]:443/x", "2001:db8::1"},
      {"ipp://[fe80::1%25eth0]/", "fe80::1%eth0"},
      {"http://user:secret@Host.Example.COM./p?q#f", "Host.Example.COM"},
      {"papercut:socket://10.1.2.3", "10.1.2.3"},
      {"dnssd://Sala%20B._ipp._tcp.local./?uuid=1", "Sala B._ipp._tcp.local"},
      {"usb://HP/LaserJet?serial=1", "HP"},
      {"//bare.example/x", "bare.example"},
      {"", ""},
      {"Oficina", ""},
      {"10.0.0.5:9100", ""},
      {"file:///dev/null", ""},
      {"ipp:/host/x", ""},
      {"ipp://host:abc/", ""},
      {"ipp://[::1/", ""},
      {"ipp://bad host/", ""},
      {"ipp://bad%zzhost/", ""},
      {"ipp://host%2", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HostOf(c.uri), c.host) << "uri " << c.uri;
}

TEST(IsLocalNetwork, Table) {
  struct Case {
    std::string_view uri;
    bool local;
  } cases[] = {
      {"", true},
      {"ipp://127.0.0.1/", true},
      {"ipp://10.20.30.40/", true},
      {"ipp://172.16.0.1/", true},
      {"ipp://172.31.255.255/", true},
      {"ipp://172.32.0.1/", false},
      {"ipp://192.168.0.9/", true},
      {"ipp://169.254.3.4/", true},
      {"ipp://8.8.8.8/", false},
      {"ipp://[::1]/", true},
      {"ipp://[fd12::1]/", true},
      {"ipp://[fc00::1]/", true},
      {"ipp://[fe80::1]/", true},
      {"ipp://[febf::1]/", true},
      {"ipp://[fec0::1]/", false},
      {"ipp://[2001:db8::1]/", false},
      {"ipp://[::ffff:192.168.1.1]/", true},
      {"ipp://[::ffff:8.8.8.8]/", false},
      {"ipp://oficina/", true},
      {"ipp://Oficina.LOCAL./", true},
      {"ipp://printers.example.com/", false},
      {"papercut:ipp://printers.example.com/", false},
      {"papercut:ipp://10.0.0.1/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalNetwork(c.uri), c.local) << "uri " << c.uri;
}

TEST(PinNotices, OnlySharedQueuesThatSendACodeInTheClearAway) {
  std::map<std::string, bool> shared = {{"Zeta", true}, {"Alfa", true}, {"Off", false},
                                        {"Safe", true}, {"Near", true}, {"Nopin", true}};
  std::vector<PinQueue> queues = {
      {.Name = "Zeta", .URI = "ipp://print.example.com/", .Pin = true, .Secure = std::nullopt},
      {.Name = "Alfa", .URI = "ipp://8.8.4.4/", .Pin = true, .Secure = false},
      {.Name = "Off", .URI = "ipp://print.example.com/", .Pin = true},
      {.Name = "Other", .URI = "ipp://print.example.com/", .Pin = true},  // not in the set
      {.Name = "Safe", .URI = "ipps://print.example.com/", .Pin = true, .Secure = true},
      {.Name = "Near", .URI = "ipp://192.168.1.20/", .Pin = true},
      {.Name = "Nopin", .URI = "ipp://print.example.com/", .Pin = std::nullopt},
  };
  EXPECT_EQ(PinNotices(shared, queues),
            (std::vector<Notice>{New(PrinterPinInTheClear, {"printer", "Alfa"}),
                                 New(PrinterPinInTheClear, {"printer", "Zeta"})}));
  EXPECT_TRUE(PinNotices(std::nullopt, queues).empty());
}

}  // namespace
}  // namespace tarnel::notice
