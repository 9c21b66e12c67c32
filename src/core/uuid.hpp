#pragma once

#include <string>

namespace sl {

// A random (version 4, RFC 4122 variant) UUID in its 36-character text form.
std::string NewUUIDv4();

}  // namespace sl
