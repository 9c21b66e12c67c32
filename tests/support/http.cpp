/*
 * Sends one HTTP/1.1 request over an IPv4 TCP connection and returns the status code and body. The
 * request asks for Connection: close, so the response is read until the server closes the socket,
 * with no parsing of Content-Length or chunking.
 */
#include "support/http.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/netip.hpp"

namespace sltest {

std::pair<int, std::string> Http(const std::string& addr, const std::string& method, const std::string& path,
                                 const std::string& body, const std::string& extraHeaders) {
  auto ap = sl::IPAddrPort::Parse(addr);
  if (!ap) return {-1, ""};
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap->Port());
  // Only the first four address bytes are copied, matching the AF_INET socket.
  std::memcpy(&sa.sin_addr, ap->Addr().Bytes().data(), 4);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return {-1, ""};
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + addr + "\r\n" + extraHeaders +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  // "HTTP/1.1 200" is 12 characters, the shortest reply that holds a status code.
  if (resp.size() < 12) return {-1, resp};
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, giving 200.
  int status = std::stoi(resp.substr(9, 3));
  size_t at = resp.find("\r\n\r\n");
  // The body starts after the first blank line; a reply without one yields an empty body.
  return {status, at == std::string::npos ? "" : resp.substr(at + 4)};
}

}  // namespace sltest
