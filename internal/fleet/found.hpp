// One printer found by a network sweep, with the names the network knows it by:
// the record the Tarnel receives, kept in api.
#pragma once

#include "internal/api/fleet_records.hpp"

namespace tarnel::fleet {

using Name = api::FleetName;
using Found = api::FleetFound;
using api::ToJson;

}  // namespace tarnel::fleet
