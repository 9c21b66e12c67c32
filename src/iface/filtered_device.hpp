// The seam between WireGuard and the packet device: every batch crosses
// the packet filter (and an optional capture) here, in place.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "firewall/packet_filter.hpp"
#include "wireguard/tun.hpp"

namespace sl::iface {

class FilteredDevice final : public wg::TunDevice {
 public:
  using PanicHandler = std::function<void()>;

  explicit FilteredDevice(std::unique_ptr<wg::TunDevice> dev);

  Result<size_t> Read(std::span<wg::PacketBuf> bufs, std::span<size_t> sizes, size_t offset) override;
  // Dropped packets count as written, so WireGuard accounts for them as
  // delivered.
  Error Write(std::span<const wg::PacketBuf> bufs, std::span<const size_t> sizes, size_t offset) override;
  size_t BatchSize() const override { return dev_->BatchSize(); }
  std::string Name() const override { return dev_->Name(); }
  int MTU() const override { return dev_->MTU(); }
  // Closes the wrapped device once; later calls return the first result.
  Error Close() override;

  // Writes one packet to the host side as it is. For answers of this
  // process's own services (the DNS server): they are not mesh traffic and
  // do not pass the filter.
  Error InjectToHost(std::span<const uint8_t> packet);
  void SetFilter(std::shared_ptr<firewall::PacketFilter> f);
  std::shared_ptr<firewall::PacketFilter> Filter() const;
  void SetCapture(std::shared_ptr<firewall::PacketCapture> c);
  // Called when the wrapped device fails unrecoverably (throws, or WireGuard
  // reports that it can no longer read it).
  void SetPanicHandler(std::shared_ptr<PanicHandler> h);
  // WireGuard's report that the device failed; runs the panic handler.
  void NotifyFault(const Error& err);

  // The number of packets written the last time Write ran; for tests.
  size_t LastWritten() const { return lastWritten_.load(); }

 private:
  Error Fault(const char* op, const std::string& what);

  std::unique_ptr<wg::TunDevice> dev_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<firewall::PacketFilter> filter_;
  std::shared_ptr<firewall::PacketCapture> capture_;  // atomic access
  std::shared_ptr<PanicHandler> panicHandler_;        // atomic access
  std::once_flag closeOnce_;
  Error closeErr_;
  std::atomic<size_t> lastWritten_{0};
};

}  // namespace sl::iface
