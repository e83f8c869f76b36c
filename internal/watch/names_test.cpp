/*
 * Checks the name rules and the client reference against fixed examples, pairing names that must
 * match with close variants that must not. The loops stream the name into the failure message,
 * since the expectation alone would not tell which entry failed.
 */
#include <gtest/gtest.h>

#include "internal/crypto/crypto.hpp"
#include "internal/watch/watch.hpp"

namespace tarnel::watch {
namespace {

TEST(WatchNames, IgnoredFileNames) {
  for (const char* name : {"~$informe.docx", ".oculto", "copia~", "Thumbs.db", "escaneo.PDF.crdownload",
                           "a.Part", ".DS_Store", "DESKTOP.INI", "folder.jpg", "x.tmp", "x.TEMP", "x.partial",
                           "x.download", "acceso.lnk", "config.ini"}) {
    EXPECT_TRUE(Ignored(name)) << name;
  }
  // Near misses: tmp has no dot, x.tmpl merely begins like .tmp, and ~informe.pdf has a tilde
  // without the dollar sign.
  for (const char* name : {"escaneo.pdf", "informe", "a.part.pdf", "tmp", "x.tmpl", "folder.jpeg",
                           "~informe.pdf", "a~b.pdf", "carpeta.jpg"}) {
    EXPECT_FALSE(Ignored(name)) << name;
  }
}

TEST(WatchNames, IgnoredFolderNames) {
  for (const char* name : {"Enviados", "No enviados", ".git", ".", "@eaDir", "@EADIR"}) {
    EXPECT_TRUE(IgnoredDir(name)) << name;
  }
  for (const char* name : {"enviados", "No Enviados", "ENVIADOS", "eaDir", "facturas"}) {
    EXPECT_FALSE(IgnoredDir(name)) << name;
  }
}

TEST(WatchNames, ClientRefTiesTheContentToThePath) {
  std::string hash = crypto::Sha256Hex("contenido");
  std::string ref = ClientRef(hash, "/srv/escaner/a.pdf");
  EXPECT_EQ(ref,
            "folder:" + hash.substr(0, 16) + ":" + crypto::Sha256Hex("/srv/escaner/a.pdf").substr(0, 12));
  // 7 characters of the prefix, 16 of the hash, a colon and 12 of the path's digest make 36.
  EXPECT_EQ(ref.size(), 7 + 16 + 1 + 12);
  EXPECT_EQ(ClientRef(hash, "/srv/escaner/a.pdf"), ref);
  EXPECT_NE(ClientRef(hash, "/srv/escaner/b.pdf"), ref);
  EXPECT_NE(ClientRef(crypto::Sha256Hex("otro"), "/srv/escaner/a.pdf"), ref);
}

}  // namespace
}  // namespace tarnel::watch
