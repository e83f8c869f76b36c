/*
 * Turns a DACL text into a POSIX mode: it checks the prefix, skips the flags and then takes one
 * bracketed entry at a time. The mode starts at 0700 and entries can only add to it. One refused
 * entry fails the whole text, so no mode comes from the entries before it.
 */
#include <vector>

#include "internal/base/strutil.hpp"
#include "internal/platform/acl.hpp"

namespace tarnel::platform::detail {

Result<unsigned> modeOfSDDL(std::string_view sddl) {
  std::string_view s = sddl;
  if (s.substr(0, 2) != "D:") return Fail(Errorf("%q is not a DACL in SDDL", sddl));
  s.remove_prefix(2);
  // The DACL's flags (P, AI, AR) stand before its first entry.
  while (!s.empty() && s.front() != '(') {
    if (s.front() != 'P' && s.front() != 'A' && s.front() != 'I' && s.front() != 'R') {
      return Fail(Errorf("%q has an unknown DACL flag", sddl));
    }
    s.remove_prefix(1);
  }
  unsigned mode = 0700;
  if (s.empty()) return Fail(Errorf("%q grants nothing", sddl));
  while (!s.empty()) {
    size_t end = s.find(')');
    if (s.front() != '(' || end == std::string_view::npos) return Fail(Errorf("%q is not valid SDDL", sddl));
    // "A;OICI;FR;;;BU" splits into six fields, two of them empty: the type is field 0, the rights
    // are field 2 and the account is field 5.
    std::vector<std::string> f = strutil::Split(std::string(s.substr(1, end - 1)), ";");
    s.remove_prefix(end + 1);
    if (f.size() != 6 || f[0] != "A")
      return Fail(Errorf("%q holds an entry that is not an allow entry", sddl));
    const std::string& rights = f[2];
    const std::string& sid = f[5];
    bool reads = rights == "FA" || rights == "FR" || rights == "GA" || rights == "GR" || rights == "FRFX" ||
                 rights == "GRGX";
    if (rights.empty()) return Fail(Errorf("%q holds an entry without rights", sddl));
    if (sid == "SY" || sid == "BA") continue;  // the owner's own rights
    if ((sid == "BU" || sid == "AU" || sid == "WD") && reads) {
      // 0700 | 0055 is 0755; a second such entry changes nothing.
      mode |= 0055;
      continue;
    }
    return Fail(Errorf("%q names %s, which has no counterpart here", sddl, sid));
  }
  return mode;
}

}  // namespace tarnel::platform::detail
