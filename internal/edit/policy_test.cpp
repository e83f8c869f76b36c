/*
 * Fixes the exact results of the edit policy, of media type normalising and of a session's JSON.
 * Whole strings are compared, so a change of wording, of key order or in the order of the policy's
 * tests makes a case fail.
 */
#include <gtest/gtest.h>

#include "internal/edit/edit.hpp"

namespace tarnel::edit {
namespace {

// An empty want means the file is allowed. The same names return with other types to show which
// test wins: "Acta.docx" passes by its extension but is refused once announced as a program, and
// "instalar.exe" is refused although its type is harmless.
TEST(EditPolicy, JudgesByMimeThenExtension) {
  const std::string program =
      "«Acta.docx» es un programa (application/x-msdownload), no un documento: "
      "este equipo no lo abre.";
  struct Case {
    std::string name, mime, want;
  };
  for (const Case& c : std::vector<Case>{
           {"Acta.DOCX", "", ""},
           {"  plano.dwg  ", "", ""},
           {"C:\\Users\\ana\\Informe.pdf", "application/pdf", ""},
           {"carpeta/sub/foto.JPeG", "image/jpeg; q=1", ""},
           {"Acta.docx", " Application/X-MSDownload ; charset=binary", program},
           {"LEEME", "application/pdf",
            "«LEEME» no dice de qué tipo es, así que este equipo no sabe con qué abrirlo y no lo intenta."},
           {"LEEME", "application/x-sh",
            "«LEEME» es un programa (application/x-sh), no un documento: este equipo no lo abre."},
           {"instalar.exe", "application/pdf",
            "«instalar.exe» es un ejecutable (.exe): este equipo no abre eso, venga de donde venga."},
           {"script.PS1", "",
            "«script.PS1» es un ejecutable (.ps1): este equipo no abre eso, venga de donde venga."},
           {"fotos.zip", "",
            "«fotos.zip» es de un tipo que este equipo no abre para editar (.zip). Descárgalo desde el "
            "Tarnel si "
            "lo necesitas."},
           {"copia.tar.gz", "",
            "«copia.tar.gz» es de un tipo que este equipo no abre para editar (.gz). Descárgalo desde el "
            "Tarnel "
            "si lo necesitas."},
           {"informe.exe~", "",
            "«informe.exe~» es de un tipo que este equipo no abre para editar (.exe~). Descárgalo desde el "
            "Tarnel si lo necesitas."},
           {"borrador.", "",
            "«borrador.» es de un tipo que este equipo no abre para editar (.). Descárgalo desde el Tarnel "
            "si lo "
            "necesitas."},
           {"   ", "",
            "«» no dice de qué tipo es, así que este equipo no sabe con qué abrirlo y no lo intenta."},
       }) {
    // The brackets make surrounding spaces visible in a failure message, and EXPECT lets the
    // remaining rows run.
    EXPECT_EQ(Refuse(c.name, c.mime), c.want) << "[" << c.name << "] [" << c.mime << "]";
  }
}

TEST(EditPolicy, NormalisesMimeTypes) {
  EXPECT_EQ(normaliseMime("  Text/Plain ; charset=UTF-8 "), "text/plain");
  // The cut falls at position 0, so nothing is left of the type.
  EXPECT_EQ(normaliseMime(";x"), "");
  EXPECT_EQ(normaliseMime(""), "");
}

TEST(EditSessionJson, LeavesOutEmptyReasonAndErrorAndWritesUnsetTimes) {
  // Fields not named here keep their defaults, which is what the test needs: empty texts, can_save
  // false and unset times.
  Session s{.ID = "doc_1-5", .Ref = "doc:1", .FileName = "a.txt", .Version = 3, .State = "editing"};
  std::string j = json::DumpCompact(s.ToJson());
  // The empty title and path stay as "", while the empty reason and error have no key at all.
  // Unset times are written as year 1 and not left out.
  EXPECT_EQ(j, R"({"id":"doc_1-5","ref":"doc:1","title":"","file_name":"a.txt","path":"","version":3,)"
               R"("can_save":false,"state":"editing","started_at":"0001-01-01T00:00:00Z",)"
               R"("saved_at":"0001-01-01T00:00:00Z","uploaded_at":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace tarnel::edit
