// The naming rules of the virtual queues.
#include <gtest/gtest.h>

#include "internal/printer/manager.hpp"

namespace tarnel::printer {
namespace {

// Checks the naming rules of the virtual queues against exact expected texts, without a running
// server or registrar. The tables cover slugs, the comparison of a registered address with the
// wanted one, and the file names given to received documents. The last test covers printer names
// and addresses, which are built from a slug together with the port and token of a manager.
TEST(Slug, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Facturas", "facturas"},
      {"  Facturas  de -- Compra ", "facturas-de-compra"},
      {"--a__b--", "a-b"},
      {"Recepci\u00f3n", "recepci-n"},  // an accented letter inside a word splits it
      {"\u00c1rea", "rea"},             // and at an end it goes
      {"caf\u00e9", "caf"},
      {"\u212Aelvin", "kelvin"},       // the Kelvin sign lower-cases to k
      {"\u0130stanbul", "i-stanbul"},  // a dotted capital I to i and a combining dot
      {"GENERAL", "general"},
      {"!!!", ""},
      {"", ""},
      {"A1 b2", "a1-b2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.want) << c.in;
}

TEST(SameQueueURI, Table) {
  const std::string wanted = "ipp://127.0.0.1:63100/ipp/print/general/Tok";
  EXPECT_TRUE(sameQueueURI(wanted, wanted));
  // Spaces, upper case, the http scheme and closing slashes are all evened out before the
  // comparison, even the case of the token.
  EXPECT_TRUE(sameQueueURI("  HTTP://127.0.0.1:63100/IPP/print/general/tok// ", wanted));
  EXPECT_TRUE(sameQueueURI("http://127.0.0.1:63100/ipp/print/general/Tok", wanted));
  EXPECT_FALSE(sameQueueURI("", wanted));
  // Two empty texts are equal but still do not match: an empty registered address is how a
  // registrar says that there is no such printer.
  EXPECT_FALSE(sameQueueURI("", ""));
  EXPECT_FALSE(sameQueueURI("http://127.0.0.1:63101/ipp/print/general/Tok", wanted));
  EXPECT_FALSE(sameQueueURI("MORVIK_Tarnel_port", wanted));
}

TEST(SpoolName, Table) {
  struct Case {
    const char* name;
    const char* sniffed;
    const char* format;
    const char* want;
  } cases[] = {
      {"Factura.PDF", "application/pdf", "application/pdf", "Factura.PDF"},
      {"informe.docx", "application/pdf", "", "informe.docx.pdf"},
      {" a/b\\c:d ", "application/pdf", "", "a-b-c-d.pdf"},
      {"x*?\"<>|y", "application/pdf", "", "xy.pdf"},
      {"   ", "application/pdf", "", "impresion-7.pdf"},
      {"*?|", "application/pdf", "", "impresion-7.pdf"},
      {"sin extension", "unknown", "application/octet-stream", "sin extension.pdf"},
      // What is not a PDF is named by what it is.
      {"scan", "image/pwg-raster", "image/pwg-raster", "scan.pwg"},
      {"scan.pdf", "image/urf", "application/octet-stream", "scan.pdf.urf"},
      {"foto", "unknown", "image/jpeg", "foto.jpg"},
      {"foto.JPEG", "unknown", "image/jpeg", "foto.JPEG"},
  };
  for (const auto& c : cases) {
    Job j;
    // The number shows only in the fallback name, as in "impresion-7.pdf", used when nothing is
    // left of the job's name.
    j.ID = 7;
    j.Name = c.name;
    j.Sniffed = c.sniffed;
    j.Format = c.format;
    EXPECT_EQ(SpoolName(j), c.want) << c.name << " " << c.sniffed;
  }
}

TEST(Manager, NamesAndAddresses) {
  EXPECT_EQ(osName("general"), "MORVIK_Tarnel");
  EXPECT_EQ(osName("ventas"), "MORVIK_Tarnel_ventas");
  // Never started: URI needs nothing but Port and Token.
  Manager m;
  m.Port = 63100;
  // Without a token the general queue lives at the bare path. With one its slug has to be written
  // out, so that the token can follow it.
  EXPECT_EQ(m.URI("general"), "ipp://127.0.0.1:63100/ipp/print");
  EXPECT_EQ(m.URI("ventas"), "ipp://127.0.0.1:63100/ipp/print/ventas");
  m.Token = "T0k";
  EXPECT_EQ(m.URI("general"), "ipp://127.0.0.1:63100/ipp/print/general/T0k");
  EXPECT_EQ(m.URI("ventas"), "ipp://127.0.0.1:63100/ipp/print/ventas/T0k");
}

}  // namespace
}  // namespace tarnel::printer
