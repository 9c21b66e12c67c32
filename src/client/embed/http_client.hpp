// An HTTP/1.1 client whose connections are dialled through the embedded
// client's own stack, so programs that embed it can fetch from peers in the
// overlay (names resolve through the mesh's DNS first). Plain HTTP only; one
// connection per request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/result.hpp"
#include "iface/netstack/netstack.hpp"

namespace sl::embed {

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;  // http://host[:port]/path?query
  // Sent as given after Host; Content-Length and Connection are the
  // client's.
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
};

struct HTTPResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
  // The URL that gave this response (the last one after redirects).
  std::string URL;

  // The first value of the header name (any case), or empty.
  std::string Get(std::string_view name) const;
};

class HTTPClient {
 public:
  using DialFunc = std::function<Result<std::unique_ptr<iface::netstack::Conn>>(
      const Context& ctx, const std::string& network, const std::string& address)>;

  explicit HTTPClient(DialFunc dial) : dial_(std::move(dial)) {}

  // Bounds a whole exchange, redirects included; zero for none (the
  // caller's context still applies).
  Duration Timeout{0};
  // A longer body fails the request.
  size_t MaxBodyBytes = size_t{64} << 20;
  // Redirects followed before giving up; 0 returns the redirect itself.
  int MaxRedirects = 10;

  // Sends req and reads the whole response. Any status is a response, not
  // an error; errors are failures to dial, send or read ("GET \"url\": ...").
  Result<HTTPResponse> Do(const Context& ctx, HTTPRequest req);
  Result<HTTPResponse> Get(const Context& ctx, const std::string& url);

 private:
  Result<HTTPResponse> RoundTrip(const Context& ctx, const HTTPRequest& req);

  DialFunc dial_;
};

}  // namespace sl::embed
