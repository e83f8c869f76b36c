// The names of the Printer MIB and Host Resources MIB values, built once.
#include "internal/fleet/reading.hpp"

namespace tarnel::fleet {

// The map is built on the first call and lives until the process ends, so callers may keep the
// reference. Several codes share a name, such as 5 and 6 for ink, so a name cannot be turned back
// into one code.
const std::map<int64_t, std::string>& supplyKinds() {
  static const std::map<int64_t, std::string> m = {
      {3, "toner"},     {4, "waste_toner"}, {5, "ink"},        {6, "ink"},
      {8, "waste_ink"}, {9, "drum"},        {10, "developer"}, {15, "fuser"},
      {18, "cleaner"},  {20, "transfer"},   {21, "toner"},     {32, "staples"},
  };
  return m;
}

// The keys have wide gaps, and a code from a printer may fall into one, so a lookup must allow for
// a missing entry.
const std::map<int64_t, std::string>& alertNames() {
  static const std::map<int64_t, std::string> m = {
      {3, "cover_open"},
      {5, "interlock_open"},
      {8, "jam"},
      {9, "subunit_missing"},
      {10, "life_almost_over"},
      {11, "life_over"},
      {12, "almost_empty"},
      {13, "empty"},
      {14, "almost_full"},
      {15, "full"},
      {30, "unrecoverable_failure"},
      {501, "door_open"},
      {801, "input_tray_missing"},
      {807, "input_media_low"},
      {808, "input_media_empty"},
      {902, "output_almost_full"},
      {903, "output_full"},
      {1101, "toner_empty"},
      {1104, "toner_almost_empty"},
      {1107, "waste_toner_almost_full"},
      {1109, "waste_toner_full"},
      {1111, "drum_life_almost_over"},
      {1112, "drum_life_over"},
      {1113, "developer_almost_empty"},
      {1114, "developer_empty"},
      {1115, "toner_cartridge_missing"},
  };
  return m;
}

// Groups are keyed by number, with gaps like the alert codes; the test of the tables fixes the
// count at 10.
const std::map<int64_t, std::string>& alertGroups() {
  static const std::map<int64_t, std::string> m = {
      {5, "general"},   {6, "cover"},       {8, "input"},        {9, "output"},    {10, "marker"},
      {11, "supplies"}, {13, "media_path"}, {15, "interpreter"}, {30, "finisher"}, {31, "finisher_supply"},
  };
  return m;
}

// The position in this list is the bit number, counted from the highest bit of the first byte:
// 0x08 there is bit 4, door_open. Inserting or reordering names would therefore mislabel errors.
const std::vector<std::string>& detectedErrorNames() {
  static const std::vector<std::string> v = {
      "low_paper",
      "no_paper",
      "low_toner",
      "no_toner",
      "door_open",
      "jammed",
      "offline",
      "service_requested",
      "input_tray_missing",
      "output_tray_missing",
      "marker_supply_missing",
      "output_near_full",
      "output_full",
      "input_tray_empty",
      "overdue_prevent_maint",
  };
  return v;
}

}  // namespace tarnel::fleet
