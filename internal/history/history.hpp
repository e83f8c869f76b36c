// The local store and its records; see store.hpp.
#pragma once

#include "internal/history/event.hpp"
#include "internal/history/item.hpp"
#include "internal/history/job.hpp"
#include "internal/history/sqlite.hpp"
#include "internal/history/store.hpp"
