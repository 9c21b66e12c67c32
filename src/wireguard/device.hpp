// A userspace WireGuard device over a packet device and a bind. The packet
// path runs on dedicated threads in batches: one thread reads the packet
// device, one thread per receive function reads the bind, a pool of workers
// seals and opens packets (each peer's packets keep their order), one
// thread handles handshakes and one runs timers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.hpp"
#include "core/log.hpp"
#include "core/netip.hpp"
#include "core/wgkey.hpp"
#include "wireguard/bind.hpp"
#include "wireguard/tun.hpp"

namespace sl::wg {

// Protocol timing; tests shorten these to see rekeys happen.
struct TimerConstants {
  Duration rekeyAfterTime = std::chrono::seconds(120);
  Duration rejectAfterTime = std::chrono::seconds(180);
  Duration rekeyAttemptTime = std::chrono::seconds(90);
  Duration rekeyTimeout = std::chrono::seconds(5);
  Duration keepaliveTimeout = std::chrono::seconds(10);
  Duration handshakeInitiationRate = std::chrono::milliseconds(20);
  Duration maxJitter = std::chrono::milliseconds(333);
  uint64_t rekeyAfterMessages = 1ULL << 60;
  uint64_t rejectAfterMessages = ~0ULL - (1ULL << 13);
  // Resolution of the timer thread.
  Duration tick = std::chrono::milliseconds(50);
};

// Tuning of the packet path. Either field may be left unset; a device takes
// what its options leave unset from the process-wide values in force when it
// is made.
struct Performance {
  // Packet buffers the device's pool keeps ready: allocated up front, and
  // the most it keeps when traffic hands buffers back. 0: none up front, and
  // every buffer the traffic needed is kept.
  std::optional<uint32_t> preallocatedBuffersPerPool;
  // The most packets one read of the packet device or of the bind takes;
  // 0: their own batch sizes. Fixed when the device is made.
  std::optional<uint32_t> maxBatchSize;
};

// Sets the given fields process-wide, for devices made from now on.
void SetProcessPerformance(const Performance& p);
Performance ProcessPerformance();

struct DeviceOptions {
  TimerConstants timers;
  Performance performance;
  log::Entry logger;
  // Called once (from a packet thread) when the packet device fails for
  // good, so that the owner can rebuild it; the device stays usable for
  // configuration and Close.
  std::function<void(const Error&)> onFault;
  // Treat every handshake as arriving under load (cookies and per-source
  // limits apply); for tests.
  bool assumeUnderLoad = false;
  // Crypto threads; 0 runs all crypto on the threads that read the packet
  // device and the bind. -1 picks for the machine: none on one or two cores
  // (the two readers, one per direction, already keep both busy; workers
  // only add hand-offs there), one per core beyond that.
  int workers = -1;
};

struct HandshakeCounters {
  uint64_t initiationsConsumed = 0;  // initiations that reached the expensive checks
  uint64_t rateLimited = 0;          // dropped by the per-source limit
};

struct PeerStats {
  WgKey publicKey;
  std::string endpoint;  // empty when unknown
  Time lastHandshake;    // zero when none
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  Duration persistentKeepalive{0};
  std::vector<Prefix> allowedIPs;
};

// Crypto threads a device starts with (workers = -1) on `cores` cores.
size_t DefaultWorkers(unsigned cores);

class Device {
 public:
  Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<Bind> bind, DeviceOptions opts = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the bind on the configured port and starts the packet path.
  Error Up();
  // Closes the bind and stops receiving; peers and keys stay.
  Error Down();
  // Stops everything and closes the packet device; idempotent.
  void Close();

  // The body of a UAPI "set=1" operation: key=value lines.
  Error IpcSet(std::string_view config);
  // The body of a "get=1" answer (without the errno line). Readers that only
  // want statistics leave the private key out.
  std::string IpcGet(bool withPrivateKey = true);
  // Serves UAPI operations on a connected stream socket until it closes.
  void IpcHandle(int fd);

  // Runs one received batch synchronously, handshakes included: the entry
  // point for tests and fuzzing. eps must not be null where sizes[i] > 0.
  void ProcessDatagramsForTest(std::span<PacketBuf> bufs, std::span<size_t> sizes, std::span<EndpointPtr> eps);
  // Packet buffers that exist (flat once traffic is steady, without a
  // reserve), and those out of the pool now (once traffic stops, only the
  // readers' batches).
  size_t BuffersAllocated() const;
  size_t BuffersInUse() const;
  // The pool's reserve (Performance::preallocatedBuffersPerPool); takes
  // effect at once, also while packets flow.
  void SetPreallocatedBuffersPerPool(uint32_t n);
  uint32_t PreallocatedBuffersPerPool() const;
  // The read batch limit the device was made with; 0 for none.
  uint32_t MaxBatchSize() const;

  uint16_t ListenPort() const;
  HandshakeCounters Counters() const;
  std::vector<PeerStats> Stats();
  TunDevice& Tun();
  Bind& GetBind();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A UAPI error carries the errno the protocol reports.
class IpcError final : public ErrorImpl {
 public:
  IpcError(int code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  int Errno() const { return code_; }

 private:
  int code_;
  std::string msg_;
};

}  // namespace sl::wg
