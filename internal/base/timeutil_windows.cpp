#include <time.h>

#include "internal/base/timeutil.hpp"

namespace tarnel::timeutil::detail {

bool LocalTime(int64_t unix_seconds, std::tm& out, long& offset_seconds) {
  __time64_t t = static_cast<__time64_t>(unix_seconds);
  if (_localtime64_s(&out, &t) != 0) return false;
  // The offset is the local calendar time read back as if it were UTC.
  std::tm copy = out;
  __time64_t as_utc = _mkgmtime64(&copy);
  if (as_utc == -1) return false;
  offset_seconds = static_cast<long>(as_utc - t);
  return true;
}

bool MakeLocal(std::tm& tm, int64_t& unix_seconds) {
  __time64_t t = _mktime64(&tm);
  if (t == -1) return false;
  unix_seconds = static_cast<int64_t>(t);
  return true;
}

}  // namespace tarnel::timeutil::detail
