/*
 * Converts between Unix seconds and local calendar time through the C library's current zone.
 */
#include <time.h>

#include <cerrno>

#include "internal/base/timeutil.hpp"

namespace tarnel::timeutil::detail {

bool LocalTime(int64_t unix_seconds, std::tm& out, long& offset_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  if (!localtime_r(&t, &out)) return false;
  offset_seconds = out.tm_gmtoff;
  return true;
}

bool MakeLocal(std::tm& tm, int64_t& unix_seconds) {
  // -1 is also the valid second before 1970, so errno must tell failure apart.
  errno = 0;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) return false;
  unix_seconds = static_cast<int64_t>(t);
  return true;
}

}  // namespace tarnel::timeutil::detail
