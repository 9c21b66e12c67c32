// The packet-device seam: a TUN-like device read and written in batches.
// Each buffer holds its packet at [offset, offset + size): the space in
// front lets the device encrypt in place behind a transport header.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/result.hpp"

namespace sl::wg {

using PacketBuf = std::span<uint8_t>;

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // Blocks until at least one packet is there (or the device closes); fills
  // up to bufs.size() buffers and their sizes; returns how many.
  virtual Result<size_t> Read(std::span<PacketBuf> bufs, std::span<size_t> sizes, size_t offset) = 0;
  // Writes bufs[i][offset:offset+sizes[i]].
  virtual Error Write(std::span<const PacketBuf> bufs, std::span<const size_t> sizes, size_t offset) = 0;
  virtual size_t BatchSize() const = 0;
  virtual std::string Name() const = 0;
  virtual int MTU() const = 0;
  // Unblocks Read and releases the device; idempotent.
  virtual Error Close() = 0;
};

struct TunOptions {
  // Exchange TCP and UDP super-packets with the kernel (virtio-net headers
  // and TUNSETOFFLOAD): a read may carry up to 64 KiB that we segment, and
  // writes merge TCP segments of a flow. Where the kernel refuses, packets
  // cross one by one and the log says so once.
  bool offload = true;
};
// The defaults, with SL_WG_DISABLE_TUN_OFFLOAD turning offloads off.
TunOptions DefaultTunOptions();

// A Linux TUN device (/dev/net/tun, IFF_NO_PI). Creating it needs
// CAP_NET_ADMIN; the interface is left down and unaddressed.
Result<std::unique_ptr<TunDevice>> CreateLinuxTun(const std::string& name, int mtu,
                                                  TunOptions opts = DefaultTunOptions());

}  // namespace sl::wg
