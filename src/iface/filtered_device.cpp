/*
 * Wraps a packet device so every batch passes the packet filter and the optional capture.
 * Exceptions from the wrapped device become errors that also run the panic handler. Filter,
 * capture and handler can be swapped while packets flow, because each call takes its own
 * shared_ptr snapshot: the filter under a shared lock, the others with atomic loads.
 */
#include "iface/filtered_device.hpp"

#include <exception>
#include <vector>

#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::iface {

FilteredDevice::FilteredDevice(std::unique_ptr<wg::TunDevice> dev) : dev_(std::move(dev)) {}

// The handler runs only if one is set and it holds a callable.
Error FilteredDevice::Fault(const char* op, const std::string& what) {
  log::Errorf("recovered panic in tun device %s: %v\n%s", op, what, "(no stack trace available)");
  if (auto h = std::atomic_load(&panicHandler_); h && *h) (*h)();
  return Errorf("tun device %s panic: %v", op, what);
}

void FilteredDevice::NotifyFault(const Error& err) {
  log::Errorf("tun device %s failed: %v", dev_->Name(), err);
  if (auto h = std::atomic_load(&panicHandler_); h && *h) (*h)();
}

Result<size_t> FilteredDevice::Read(std::span<wg::PacketBuf> bufs, std::span<size_t> sizes, size_t offset) {
  Result<size_t> r = size_t{0};
  try {
    r = dev_->Read(bufs, sizes, offset);
  } catch (const std::exception& e) {
    return Fault("read", e.what());
  } catch (...) {
    return Fault("read", "unknown failure");
  }
  if (!r) return r;
  size_t n = *r;
  std::shared_ptr<firewall::PacketFilter> f;
  {
    std::shared_lock lk(mu_);
    f = filter_;
  }
  // Survivors are compacted to the front by swapping views. Example: with four packets and the
  // second dropped, the third and fourth move down and n becomes 3. The dropped view ends up past
  // the new count instead of being overwritten.
  if (f) {
    // Drop in place by shifting the survivors down; nothing is copied but
    // the buffer views.
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      if (f->FilterOutbound(bufs[i].data() + offset, sizes[i])) continue;
      if (kept != i) {
        std::swap(bufs[kept], bufs[i]);
        sizes[kept] = sizes[i];
      }
      ++kept;
    }
    n = kept;
  }
  // Capture here sees only packets that passed the filter.
  if (auto c = std::atomic_load(&capture_)) {
    for (size_t i = 0; i < n; ++i) c->Offer(std::span<const uint8_t>(bufs[i].data() + offset, sizes[i]), true);
  }
  return n;
}

Error FilteredDevice::InjectToHost(std::span<const uint8_t> packet) {
  // The packet is copied into a local buffer for the write. This path skips the filter, the
  // capture and the exception handling of Write.
  std::vector<uint8_t> copy(packet.begin(), packet.end());
  wg::PacketBuf buf(copy.data(), copy.size());
  size_t size = copy.size();
  return dev_->Write(std::span<const wg::PacketBuf>(&buf, 1), std::span<const size_t>(&size, 1), 0);
}

Error FilteredDevice::Write(std::span<const wg::PacketBuf> bufs, std::span<const size_t> sizes, size_t offset) {
  // On this path capture runs before filtering, so it also sees packets the filter drops.
  if (auto c = std::atomic_load(&capture_)) {
    for (size_t i = 0; i < bufs.size(); ++i) {
      c->Offer(std::span<const uint8_t>(bufs[i].data() + offset, sizes[i]), false);
    }
  }
  std::shared_ptr<firewall::PacketFilter> f;
  {
    std::shared_lock lk(mu_);
    f = filter_;
  }
  std::span<const wg::PacketBuf> outBufs = bufs;
  std::span<const size_t> outSizes = sizes;
  // Per-thread scratch: the write path is one thread per receive socket.
  thread_local std::vector<wg::PacketBuf> keptBufs;
  thread_local std::vector<size_t> keptSizes;
  if (f) {
    keptBufs.clear();
    keptSizes.clear();
    for (size_t i = 0; i < bufs.size(); ++i) {
      // Each packet's own length: the filter must not look past it.
      if (f->FilterInbound(bufs[i].data() + offset, sizes[i])) continue;
      keptBufs.push_back(bufs[i]);
      keptSizes.push_back(sizes[i]);
    }
    // These spans point into the thread-local vectors and stay valid until this thread's next
    // Write.
    outBufs = keptBufs;
    outSizes = keptSizes;
  }
  lastWritten_.store(outBufs.size());
  // A batch that is entirely dropped returns success without calling the device.
  if (outBufs.empty()) return Error();
  try {
    return dev_->Write(outBufs, outSizes, offset);
  } catch (const std::exception& e) {
    return Fault("write", e.what());
  } catch (...) {
    return Fault("write", "unknown failure");
  }
}

Error FilteredDevice::Close() {
  // The first result is stored and returned by every call.
  std::call_once(closeOnce_, [this] { closeErr_ = dev_->Close(); });
  return closeErr_;
}

void FilteredDevice::SetFilter(std::shared_ptr<firewall::PacketFilter> f) {
  std::unique_lock lk(mu_);
  filter_ = std::move(f);
}

std::shared_ptr<firewall::PacketFilter> FilteredDevice::Filter() const {
  std::shared_lock lk(mu_);
  return filter_;
}

void FilteredDevice::SetCapture(std::shared_ptr<firewall::PacketCapture> c) { std::atomic_store(&capture_, std::move(c)); }

void FilteredDevice::SetPanicHandler(std::shared_ptr<PanicHandler> h) { std::atomic_store(&panicHandler_, std::move(h)); }

}  // namespace sl::iface
