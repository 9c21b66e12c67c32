// A few sd-bus helpers for the D-Bus managers: every operation opens its own
// system-bus connection and closes it when done; calls have a time limit.
// D-Bus errors keep their names (org.freedesktop.DBus.Error.UnknownObject).
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/result.hpp"

namespace sl::dns::host::dbus {

inline constexpr Duration kCallLimit = std::chrono::seconds(5);

class DBusError final : public ErrorImpl {
 public:
  DBusError(std::string name, std::string message) : name_(std::move(name)), message_(std::move(message)) {}
  std::string Message() const override { return message_.empty() ? name_ : message_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_, message_;
};
// Whether err carries a D-Bus error of that name.
bool HasName(const Error& err, const char* name);

struct BusCloser {
  void operator()(sd_bus* b) const;
};
struct MsgUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Msg = std::unique_ptr<sd_bus_message, MsgUnref>;

// The system bus (DBUS_SYSTEM_BUS_ADDRESS when set). "get dbus: %w".
Result<Bus> Open();
Result<Msg> NewCall(sd_bus* bus, const char* dest, const char* path, const char* iface, const char* member);
Result<Msg> Call(sd_bus* bus, sd_bus_message* m, Duration limit = kCallLimit);
Error Ping(sd_bus* bus, const char* dest, const char* path, Duration limit = kCallLimit);
// The reply of Properties.Get, positioned at its variant.
Result<Msg> GetProperty(sd_bus* bus, const char* dest, const char* path, const char* iface, const char* prop,
                        Duration limit = kCallLimit);
Result<std::string> GetStringProperty(sd_bus* bus, const char* dest, const char* path, const char* iface,
                                      const char* prop);
// An sd-bus return value as an error ("op: text"), nil when r >= 0.
Error Check(int r, const char* op);

}  // namespace sl::dns::host::dbus
