// The first, plain calculation of a peer's map, kept as an oracle for the
// library's faster one.
#pragma once

#include <string>

#include "management/networkmap/networkmap.hpp"

namespace sl::networkmap::reference {

CalculatedMap Calculate(const NetworkMapComponents& c);

// Every field of a calculated map, in order, one line per element, so two
// maps compare as texts and a difference shows where it is.
std::string Dump(const CalculatedMap& m);

}  // namespace sl::networkmap::reference
