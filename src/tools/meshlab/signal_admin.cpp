// Admin endpoints of the signal service.
#include "core/format.hpp"
#include "tools/meshlab/admin_http.hpp"
#include "tools/meshlab/lab.hpp"

namespace sl::meshlab {

namespace {

// Compact JSON body with the given HTTP status.
AdminReply Json(int status, const json::Value& v) { return AdminReply{status, json::Write(v, json::Layout::Compact)}; }
AdminReply Fail(int status, const std::string& msg) { return Json(status, json::Value{{"error", msg}}); }

// Shared by the fault and end endpoints: 14 is accepted, while 17 or -1 gives a 400.
Error ReadCode(const json::Value& in, int64_t& code) {
  if (Error err = json::GetInt(in, "code", code)) return err;
  if (code < 0 || code > 16) return Errorf("code must be a gRPC status code (0-16)");
  return Error();
}

}  // namespace

std::optional<AdminReply> HandleSignalAdmin(Lab* lab, const std::string& method, const std::string& target,
                                            const json::Value& in) {
  // Targets outside /api/signal/ get no reply at all, rather than a 404, so they are not this
  // handler's.
  if (target.rfind("/api/signal/", 0) != 0) return std::nullopt;

  if (method == "GET" && target == "/api/signal/streams") {
    json::Value out = json::Value::array();
    for (const auto& s : lab->SignalStreams()) {
      out.push_back({{"peer", s.peer}, {"stalled", s.stalled}, {"queued", s.queued}, {"delivered", s.delivered}});
    }
    return Json(200, out);
  }

  if (method == "POST" && target == "/api/signal/faults") {
    if (!in.is_object()) return Fail(400, "want a JSON object");
    SignalFault f;
    // code starts from the SignalFault default, and count -1 stands in when the request gives
    // none; the hub treats a negative count as never running out.
    int64_t code = f.code, count = -1;
    std::string delay;
    if (Error err = json::GetString(in, "action", f.action)) return Fail(400, err.Message());
    if (Error err = json::GetString(in, "peer", f.peer)) return Fail(400, err.Message());
    if (Error err = ReadCode(in, code)) return Fail(400, err.Message());
    if (Error err = json::GetInt(in, "count", count)) return Fail(400, err.Message());
    if (Error err = json::GetString(in, "message", f.message)) return Fail(400, err.Message());
    if (Error err = json::GetString(in, "delay", delay)) return Fail(400, err.Message());
    // An empty delay leaves the fault's default delay untouched.
    if (!delay.empty()) {
      auto d = ParseDuration(delay);
      // Unparseable or negative durations are rejected here rather than passed on to the hub.
      if (!d || d->count() < 0) return Fail(400, "delay must be a duration such as 500ms");
      f.delay = *d;
    }
    f.code = static_cast<int>(code);
    f.count = static_cast<int>(count);
    if (Error err = lab->AddSignalFault(std::move(f))) return Fail(400, err.Message());
    return Json(200, json::Value::object());
  }

  if (method == "DELETE" && target == "/api/signal/faults") {
    lab->ClearSignalFaults();
    return Json(200, json::Value::object());
  }

  if (method == "POST" && target == "/api/signal/streams/stall") {
    if (!in.is_object()) return Fail(400, "want a JSON object");
    // The default "*" stalls every stream.
    std::string peer = "*";
    if (Error err = json::GetString(in, "peer", peer)) return Fail(400, err.Message());
    return Json(200, json::Value{{"stalled", lab->StallSignalStreams(peer)}});
  }

  if (method == "POST" && target == "/api/signal/streams/end") {
    if (!in.is_object()) return Fail(400, "want a JSON object");
    std::string peer = "*", msg = "ended by admin";
    // Defaults used when the body omits them: code 14 and the text "ended by admin".
    int64_t code = 14;
    if (Error err = json::GetString(in, "peer", peer)) return Fail(400, err.Message());
    if (Error err = ReadCode(in, code)) return Fail(400, err.Message());
    if (Error err = json::GetString(in, "message", msg)) return Fail(400, err.Message());
    return Json(200, json::Value{{"ended", lab->EndSignalStreams(peer, static_cast<int>(code), msg)}});
  }

  // Unknown method and path pairs under the prefix, such as GET /api/signal/faults, get a 404.
  return Fail(404, "no such endpoint");
}

}  // namespace sl::meshlab
