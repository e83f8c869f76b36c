// config.json's records as the file holds them: a record with every field set
// is written as the file below (made by an earlier version of the program, so
// that a change of the codec that moves a key shows), and read back whole.
#include <gtest/gtest.h>
#include <time.h>

#include "internal/base/json.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/config/config.hpp"
#include "internal/config/testutil_test.hpp"

namespace tarnel::config {
namespace {

// The file carries a time written at an offset of +01:00.
class EveryField : public testing::FixedZone {};

SysTime at(const char* text) {
  Result<SysTime> t = timeutil::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : SysTime{};
}

// Every field of every record of config.json set to something other than its
// default, each record's text fields told apart.
FileData everyField() {
  FileData d;
  d.Version = 3;
  d.DeviceUUID = "0f8e3a52-6c1d-4b7e-9a41-2d5c8e7f9b10";
  d.Accounts = std::vector<Account>{{
      .ID = "tarnel.morvik.example|7d1c5a0e",
      .Tarnel = "https://tarnel.morvik.example",
      .Tenant = "7d1c5a0e",
      .TenantName = "Gestoría Ribera",
      .UserID = 4123,
      .UserName = "Marta Ibáñez",
      .UserEmail = "marta@ribera.example",
      .DeviceName = "PC de recepción",
      .Active = true,
      .ConnectedAt = at("2026-03-02T09:15:30.25+01:00"),
      .ConfigETag = "\"42\"",
      .FoldersAdopted = true,
  }};
  d.Language = "es";
  d.Printer = {.Enabled = true,
               .Port = 63105,
               .DefaultChannel = "c1a2b3c4",
               .AlwaysAsk = true,
               .Forward = "Oficina HP",
               .Token = "q5Z0m1HkqXc3sYb2aP9t_w"};
  d.AutostartDecided = true;
  d.SendToInstalled = true;
  d.SharedPrinters = {{"Brother HL-L2350", true}, {"Oficina HP", false}};
  d.SharedPrintersSet = true;
  d.DataConnections = {{
      .ID = "5e4d3c2b",
      .TarnelUUID = "99aa88bb",
      .Name = "Catálogo",
      .Kind = "api",
      .Host = "db.ribera.example",
      .Port = 3306,
      .Database = "ventas",
      .User = "lector",
      .Tables = {"clientes", "facturas"},
      .Options = "charset=utf8mb4",
      .BaseURL = "https://api.ribera.example/v2",
      .Auth = DataAuth{.Kind = "bearer_login",
                       .LoginURL = "https://api.ribera.example/login",
                       .UserField = "email",
                       .PassField = "clave",
                       .TokenPath = "data.token"},
      .Allow = {{.Method = "GET", .Pattern = "/productos/*"}},
  }};
  d.Printing = {
      .SumatraPath = "C:\\SumatraPDF\\SumatraPDF.exe",
      .SNMP = SNMPSettings{
          .Enabled = false, .Community = "oficina", .Port = 1161, .TimeoutSeconds = 3, .Retries = 2}};
  d.Folders = {{.Kind = "watch",
                .UUID = "a1b2c3d4",
                .Path = "/srv/escaner",
                .AllowDelete = true,
                .KeepDays = 7,
                .Identity = "dev=2049;ino=131077"}};
  d.FoldersAdopted = true;
  d.InstanceKey = "3q2+7wABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhs=";
  d.Proxy = "http://proxy.ribera.example:3128";
  return d;
}

TEST_F(EveryField, WrittenAsBeforeAndReadBackWhole) {
  const std::string file = testing::ReadAll(testing::Testdata("config.every_field.json"));
  const FileData want = everyField();
  EXPECT_EQ(EncodeFile(want), file);

  Result<FileData> got = json::DecodeText<FileData>(file);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, want);
  EXPECT_EQ(EncodeFile(*got), file);
}

TEST(ConfigCodec, AWrongTypeNamesItsKeyAndStopsTheRead) {
  Result<FileData> got =
      json::DecodeText<FileData>(R"({"version": 2, "printing": {"snmp": {"port": "161"}}, "proxy": "-"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), R"(json: "printing.snmp.port": want a whole number, got a string)");
}

}  // namespace
}  // namespace tarnel::config
