// A minimal HTTP/1.1 client over loopback for tests of the lab's admin API.
#pragma once

#include <string>
#include <utility>

namespace sltest {

// One request to addr ("ip:port"); returns the status (-1 when the
// connection fails) and the body.
std::pair<int, std::string> Http(const std::string& addr, const std::string& method, const std::string& path,
                                 const std::string& body = "",
                                 const std::string& extraHeaders = "Content-Type: application/json\r\n");

}  // namespace sltest
