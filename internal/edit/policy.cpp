/*
 * Decides from a file's name and announced media type whether this computer opens it for editing.
 * Refuse reduces the name to its last component and lower-cased extension, normalises the type,
 * and then tests the type, a missing extension, the refused list and the allowed list in that
 * order. An empty result means the file may be opened; any other result is the message for the
 * person. The only shared state is constant tables, each built on first use.
 */
#include <fmt/format.h>

#include <set>

#include "internal/base/strutil.hpp"
#include "internal/edit/edit.hpp"

namespace tarnel::edit {
namespace {

using Set = std::set<std::string_view, std::less<>>;

// Documents this computer opens for editing. Anything else is refused, so
// that a new kind of file never becomes editable unasked.
const Set& allowedExtensions() {
  // Entries need the dot and lower case, because Refuse looks up exactly that form: "Acta.DOCX" is
  // searched as ".docx".
  static const Set s = {
      ".pdf",  ".txt",  ".md",   ".markdown", ".rtf",  ".log",  ".csv",  ".tsv",  ".xml",  ".json",
      ".yaml", ".yml",  ".htm",  ".html",     ".ics",  ".eml",  ".msg",  ".vcf",  ".doc",  ".docx",
      ".docm", ".dot",  ".dotx", ".dotm",     ".xls",  ".xlsx", ".xlsm", ".xlsb", ".xlt",  ".xltx",
      ".ppt",  ".pptx", ".pptm", ".pot",      ".potx", ".vsd",  ".vsdx", ".pub",  ".one",  ".odt",
      ".ods",  ".odp",  ".odg",  ".odf",      ".otp",  ".ott",  ".png",  ".jpg",  ".jpeg", ".gif",
      ".bmp",  ".tif",  ".tiff", ".webp",     ".heic", ".svg",  ".dwg",  ".dxf",
  };
  return s;
}

// Programs and scripts: refused like any unknown kind, with a message of
// their own.
const Set& refusedExtensions() {
  // Consulted before the allowed list, so an extension placed in both would be refused.
  static const Set s = {
      ".exe",      ".bat",        ".cmd",    ".com",  ".scr",         ".pif",     ".msi",     ".msp",
      ".mst",      ".lnk",        ".hta",    ".cpl",  ".msc",         ".reg",     ".inf",     ".scf",
      ".appx",     ".appxbundle", ".gadget", ".jnlp", ".application", ".chm",     ".js",      ".jse",
      ".vbs",      ".vbe",        ".vb",     ".ws",   ".wsf",         ".wsh",     ".ps1",     ".psm1",
      ".ps1xml",   ".jar",        ".py",     ".pyw",  ".rb",          ".pl",      ".php",     ".app",
      ".pkg",      ".mpkg",       ".dmg",    ".sh",   ".bash",        ".zsh",     ".command", ".workflow",
      ".terminal", ".osx",        ".action", ".scpt", ".applescript", ".desktop", ".run",     ".bin",
      ".out",      ".so",         ".dylib",  ".dll",  ".url",         ".website", ".webloc",
  };
  return s;
}

// Types that refuse a file whatever its extension says. The match is exact, so entries must be
// lower case and without parameters, as normaliseMime returns them.
const Set& refusedMimes() {
  static const Set s = {
      "application/x-msdownload",
      "application/vnd.microsoft.portable-executable",
      "application/x-executable",
      "application/x-dosexec",
      "application/x-mach-binary",
      "application/x-sh",
      "application/x-shellscript",
      "application/x-csh",
      "application/java-archive",
      "application/x-apple-diskimage",
      "application/vnd.microsoft.package",
      "application/x-ms-installer",
      "application/x-msi",
  };
  return s;
}

}  // namespace

std::string normaliseMime(std::string_view mime) {
  std::string_view m = strutil::TrimSpace(mime);
  // Without a semicolon, find gives npos and the whole text stays. With one, a space may be left
  // before it, hence the second trim: "Text/Plain ; charset=UTF-8" ends as "text/plain".
  m = m.substr(0, m.find(';'));
  return strutil::ToLower(strutil::TrimSpace(m));
}

std::string baseName(std::string_view file_name) {
  std::string_view name = strutil::TrimSpace(file_name);
  // Both separators count on every platform, because the name may come from another system:
  // "dir\Acta.docx" gives "Acta.docx".
  size_t sep = name.find_last_of("\\/");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  return std::string(name);
}

std::string Refuse(std::string_view file_name, std::string_view mime) {
  std::string base = baseName(file_name);
  // Only the last dot counts: "copia.tar.gz" is judged as ".gz". A final dot gives the extension
  // ".", which is not empty and so ends in the unknown kind message.
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : strutil::ToLower(base.substr(dot));
  std::string type = normaliseMime(mime);

  // A file named like a document but announced as a program is a program.
  if (refusedMimes().contains(type)) {
    return fmt::format("«{}» es un programa ({}), no un documento: este equipo no lo abre.", base, type);
  }
  // Comes after the type test, so "LEEME" announced as application/x-sh is called a program and
  // not a file of unknown type.
  if (ext.empty()) {
    return fmt::format(
        "«{}» no dice de qué tipo es, así que este equipo no sabe con qué abrirlo y no lo intenta.", base);
  }
  if (refusedExtensions().contains(ext)) {
    return fmt::format("«{}» es un ejecutable ({}): este equipo no abre eso, venga de donde venga.", base,
                       ext);
  }
  if (allowedExtensions().contains(ext)) return "";
  return fmt::format(
      "«{}» es de un tipo que este equipo no abre para editar ({}). Descárgalo desde el Tarnel si lo "
      "necesitas.",
      base, ext);
}

}  // namespace tarnel::edit
