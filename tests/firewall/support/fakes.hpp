// Test doubles around the firewall: the interface, the flow logger, the
// forwarder and a log sink.
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firewall/flow.hpp"
#include "firewall/iface.hpp"
#include "firewall/packet_filter.hpp"
#include "firewall/uspfilter/filter.hpp"
#include "support/packets.hpp"

namespace fwtest {

// Stands in for the interface the filter attaches to. It reports a fixed name and the addresses
// parsed at construction, and keeps the filter it is given behind a weak reference.
class FakeIface : public sl::firewall::IFaceMapper {
 public:
  explicit FakeIface(const char* cidr = "100.64.0.1/16", const char* v6cidr = nullptr, bool userspace = true) {
    auto p = *sl::Prefix::Parse(cidr);
    addr_.ip = p.Addr();
    addr_.network = p.Masked();
    if (v6cidr) {
      auto p6 = *sl::Prefix::Parse(v6cidr);
      addr_.ipv6 = p6.Addr();
      addr_.ipv6Net = p6.Masked();
    }
    userspace_ = userspace;
  }
  std::string Name() const override { return "sltest0"; }
  sl::firewall::WGAddress Address() const override { return addr_; }
  bool IsUserspaceBind() const override { return userspace_; }
  // With failSetFilter set it returns an error without storing the filter or counting the call,
  // which lets a test make creation fail; setFilterCalls counts only successful calls.
  sl::Error SetFilter(std::shared_ptr<sl::firewall::PacketFilter> f) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (failSetFilter) return sl::Errorf("device gone");
    filter_ = f;
    ++setFilterCalls;
    return sl::Error();
  }
  // Returns null once the filter is destroyed, because only a weak reference is held.
  std::shared_ptr<sl::firewall::PacketFilter> Filter() {
    std::lock_guard<std::mutex> lk(mu_);
    return filter_.lock();
  }
  bool failSetFilter = false;
  int setFilterCalls = 0;

 private:
  std::mutex mu_;
  sl::firewall::WGAddress addr_;
  bool userspace_;
  std::weak_ptr<sl::firewall::PacketFilter> filter_;  // the filter owns nothing here
};

// A flow event copied into owned strings and plain numbers, so tests can compare it after the
// logger call has returned.
struct StoredEvent {
  sl::firewall::FlowEventType type;
  std::string flowId;
  std::string ruleId;
  sl::firewall::FlowDirection direction;
  uint8_t protocol;
  std::string src, dst;
  uint16_t sport, dport;
  uint8_t icmpType;
  uint64_t rxPackets, txPackets, rxBytes, txBytes;
};

// Appends every event under the mutex. Events returns a copy, so a test reads a snapshot while the
// filter may still log, and Clear lets a test count only what follows.
class RecordingFlowLogger : public sl::firewall::FlowLogger {
 public:
  void StoreEvent(const sl::firewall::FlowEvent& e) override {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(StoredEvent{e.type, sl::firewall::FlowIDString(e.flowId), std::string(e.ruleId), e.direction,
                                  e.protocol, e.sourceIP.String(), e.destIP.String(), e.sourcePort, e.destPort,
                                  e.icmpType, e.rxPackets, e.txPackets, e.rxBytes, e.txBytes});
  }
  std::vector<StoredEvent> Events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  size_t Count(sl::firewall::FlowEventType t) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.type == t;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<StoredEvent> events_;
};

class FakeForwarder : public sl::firewall::Forwarder {
 public:
  // The packet is recorded before failInject is checked, so a failed injection still shows up in
  // injected.
  sl::Error InjectIncomingPacket(std::span<const uint8_t> packet) override {
    std::lock_guard<std::mutex> lk(mu);
    injected.emplace_back(packet.begin(), packet.end());
    if (failInject) return sl::Errorf("stack full");
    return sl::Error();
  }
  void RegisterRuleID(const sl::IPAddr& src, const sl::IPAddr& dst, uint16_t sp, uint16_t dp,
                      std::string_view ruleId) override {
    std::lock_guard<std::mutex> lk(mu);
    registered.push_back(src.String() + ":" + std::to_string(sp) + ">" + dst.String() + ":" + std::to_string(dp) +
                         "=" + std::string(ruleId));
  }
  void DeleteRuleID(const sl::IPAddr& src, const sl::IPAddr& dst, uint16_t sp, uint16_t dp) override {
    std::lock_guard<std::mutex> lk(mu);
    deleted.push_back(src.String() + ":" + std::to_string(sp) + ">" + dst.String() + ":" + std::to_string(dp));
  }
  void SetCapture(std::shared_ptr<sl::firewall::PacketCapture> c) override {
    std::lock_guard<std::mutex> lk(mu);
    capture = c;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lk(mu);
    ++stops;
  }

  // The fields are public so tests read them directly after the filter's calls.
  std::mutex mu;
  bool failInject = false;
  std::vector<Bytes> injected;
  std::vector<std::string> registered, deleted;
  std::shared_ptr<sl::firewall::PacketCapture> capture;
  int stops = 0;
};

// Collects what a filter logger writes.
class LogSink {
 public:
  // The callback captures this, so the sink must outlive every logger that writes through it; each
  // write is appended under the lock.
  sl::firewall::uspfilter::Logger::Output Output() {
    return [this](std::string_view t) {
      std::lock_guard<std::mutex> lk(mu_);
      text_ += t;
    };
  }
  std::string Text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A settable monotonic clock.
struct ManualClock {
  // The counter sits behind a shared pointer, so the function from Fn stays valid after this
  // object is gone and every copy sees later Advance calls.
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1'000'000'000'000);
  sl::firewall::conntrack::Clock Fn() const {
    auto n = now;
    return [n] { return n->load(); };
  }
  // Adds d.count(), so the clock counts in the units of sl::Duration.
  void Advance(sl::Duration d) { now->fetch_add(d.count()); }
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // Saves the old value if the variable exists, then sets the new one or, when value is null,
  // unsets it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable if it did not exist before.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace fwtest
