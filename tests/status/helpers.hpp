// Shared helpers for the status recorder tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/status/status.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::peer::testing {

// Records every listener call as text ("connecting", "state:2", "peers:3",
// "address:fqdn|ip"), in order.
class RecordingListener : public Listener {
 public:
  void OnAddressChanged(const std::string& fqdn, const std::string& address) override {
    Add("address:" + fqdn + "|" + address);
  }
  void OnConnected() override { Add("connected"); }
  void OnConnecting() override { Add("connecting"); }
  void OnDisconnected() override { Add("disconnected"); }
  void OnDisconnecting() override { Add("disconnecting"); }
  void OnPeersListChanged(int count) override { Add(Sprintf("peers:%d", count)); }
  void OnStateChanged(ClientState s) override { Add(Sprintf("state:%d", static_cast<int>(s))); }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.clear();
  }
  // Waits until a call equal to text has been recorded (bounded).
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& c : calls_) {
        if (c == text) return true;
      }
      return false;
    });
  }
  // Waits until text has been recorded more than `than` times (bounded).
  bool WaitForMore(const std::string& text, size_t than,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t n = 0;
      for (const auto& c : calls_) n += c == text;
      return n > than;
    });
  }
  size_t Count(const std::string& text) const {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c == text;
    return n;
  }

  std::function<void(const std::string&)> hook;  // runs after each record, outside the lock

 protected:
  void Add(std::string s) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back(s);
    }
    cv_.notify_all();
    if (hook) hook(s);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// Captures the mesh client's log lines for the lifetime of the object.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Info) : prevLevel_(log::Default().GetLevel()) {
    log::Default().SetLevel(level);
    log::Default().SetWriter([this](std::string_view line) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    log::Default().SetOutputFd(2);
    log::Default().SetLevel(prevLevel_);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  bool Contains(const std::string& part) const {
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  log::Level prevLevel_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline State PeerUpdate(const std::string& key, ConnStatus s) {
  State st;
  st.PubKey = key;
  st.ConnStatus = s;
  st.ConnStatusUpdate = Time::Now();
  return st;
}

}  // namespace sl::peer::testing
