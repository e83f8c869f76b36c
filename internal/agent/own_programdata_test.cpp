// This test program gets a PROGRAMDATA of its own (see the header).
#include "tests/support/own_programdata.hpp"
