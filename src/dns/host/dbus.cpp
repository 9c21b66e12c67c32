/*
 * Wraps sd-bus method calls on the system bus. NewCall builds a message, Call sends it with a time
 * limit, and any negative return code becomes an Error. A failed call keeps the D-Bus error name
 * in a DBusError, so HasName can match it. Every other failure becomes an errno error prefixed
 * with the operation. Ping and GetProperty both build on NewCall and Call, and GetStringProperty
 * reads the string held in GetProperty's variant.
 */
#include "dns/host/dbus.hpp"

#include <cstring>

#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::dns::host::dbus {

namespace {

// sd_bus_call takes its timeout in microseconds, and duration_cast truncates anything finer: 5 s
// becomes 5000000.
uint64_t Usec(Duration d) { return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()); }

// r is a negative errno. When the bus error carries no message, strerror(-r) supplies one. The
// strings are copied before e is freed, so the caller never frees e on this path.
Error FromBusError(int r, sd_bus_error* e) {
  std::string name = e->name ? e->name : "";
  std::string msg = e->message ? e->message : std::strerror(-r);
  sd_bus_error_free(e);
  return Error(std::make_shared<DBusError>(std::move(name), std::move(msg)));
}

}  // namespace

bool HasName(const Error& err, const char* name) {
  const auto* d = As<DBusError>(err);
  return d && d->Name() == name;
}

// Flushes queued outgoing messages before closing the connection and dropping the reference.
void BusCloser::operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }

Error Check(int r, const char* op) {
  // Zero and positive returns are success and give the empty Error.
  if (r >= 0) return Error();
  return Errorf("%s: %w", op, ErrnoError(-r));
}

Result<Bus> Open() {
  sd_bus* b = nullptr;
  int r = sd_bus_open_system(&b);
  if (r < 0) return Errorf("get dbus: %w", ErrnoError(-r));
  return Bus(b);
}

Result<Msg> NewCall(sd_bus* bus, const char* dest, const char* path, const char* iface, const char* member) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, dest, path, iface, member);
  if (r < 0) return Errorf("new call %s.%s: %w", iface, member, ErrnoError(-r));
  return Msg(m);
}

Result<Msg> Call(sd_bus* bus, sd_bus_message* m, Duration limit) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call(bus, m, Usec(limit), &e, &reply);
  // FromBusError frees e on this path.
  if (r < 0) return FromBusError(r, &e);
  // Frees e on success as well, so each path releases it exactly once.
  sd_bus_error_free(&e);
  return Msg(reply);
}

Error Ping(sd_bus* bus, const char* dest, const char* path, Duration limit) {
  auto m = NewCall(bus, dest, path, "org.freedesktop.DBus.Peer", "Ping");
  if (!m) return m.error();
  // Only the outcome matters here: the reply Msg is released when r goes out of scope.
  auto r = Call(bus, m->get(), limit);
  if (!r) return r.error();
  return Error();
}

Result<Msg> GetProperty(sd_bus* bus, const char* dest, const char* path, const char* iface, const char* prop,
                        Duration limit) {
  auto m = NewCall(bus, dest, path, "org.freedesktop.DBus.Properties", "Get");
  if (!m) return m.error();
  // Properties.Get takes two strings: the interface name and the property name.
  if (auto err = Check(sd_bus_message_append(m->get(), "ss", iface, prop), "append")) return err;
  return Call(bus, m->get(), limit);
}

Result<std::string> GetStringProperty(sd_bus* bus, const char* dest, const char* path, const char* iface,
                                      const char* prop) {
  auto reply = GetProperty(bus, dest, path, iface, prop);
  if (!reply) return reply.error();
  const char* s = nullptr;
  // "v", "s" enters the variant and expects a string inside it. s points into the reply, so it is
  // copied into a std::string before the reply is released at return.
  if (auto err = Check(sd_bus_message_read(reply->get(), "v", "s", &s), "read property")) return err;
  return std::string(s ? s : "");
}

}  // namespace sl::dns::host::dbus
