#include "client/internal/lazyconn/fake_ip.hpp"

namespace sl::lazyconn {

namespace {

constexpr uint32_t kMappedBase = (127u << 24) | (64u << 16);      // 127.64.0.0/10
constexpr uint32_t kAllocatedBase = (127u << 24) | (128u << 16);  // 127.128.0.0/10
// 2^22 = 4194304 addresses, one /10: the size of both ranges and the largest host offset that can
// be mirrored.
constexpr uint32_t kRangeSize = 1u << 22;

}  // namespace

std::optional<IPAddr> MappedFakeIP(const IPAddr& ip, const Prefix& network) {
  if (!ip.Is4() || !network.IsValid() || !network.Addr().Is4() || !network.Contains(ip)) return std::nullopt;
  const uint32_t offset = ip.V4HostOrder() - network.Masked().Addr().V4HostOrder();
  if (offset >= kRangeSize) return std::nullopt;
  return IPAddr::V4(kMappedBase + offset);
}

Result<IPAddr> PeerOverlayIP(const std::vector<Prefix>& allowedIPs, const Prefix& v4Net,
                             const std::optional<Prefix>& v6Net) {
  if (allowedIPs.empty()) return NewError("no allowed IPs for peer");
  for (const auto& p : allowedIPs) {
    // Unmap lets an IPv4-mapped IPv6 prefix count as IPv4; any IPv4 match wins over every IPv6
    // one.
    IPAddr a = p.Addr().Unmap();
    if (a.Is4() && v4Net.IsValid() && v4Net.Contains(a)) return a;
  }
  if (v6Net) {
    for (const auto& p : allowedIPs) {
      // Is4In6 addresses are left out because the IPv4 pass above has already considered them.
      if (p.Addr().Is6() && !p.Addr().Is4In6() && v6Net->Contains(p.Addr())) return p.Addr();
    }
  }
  return NewError("no peer Skylace IP found in allowed IPs");
}

Result<IPAddr> FakeIPAllocator::Acquire(const std::vector<Prefix>& allowedIPs, const Prefix& v4Net,
                                        const std::optional<Prefix>& v6Net) {
  auto ip = PeerOverlayIP(allowedIPs, v4Net, v6Net);
  if (!ip) return ip.error();
  std::lock_guard lk(mu_);
  // The mirrored address is used only if insert reports it new; a clash, or no mirror at all,
  // falls through to the scan.
  if (auto mapped = MappedFakeIP(*ip, v4Net); mapped && used_.insert(*mapped).second) return *mapped;
  // Starts at next_ and wraps modulo the range, visiting each offset once, so it fails only when
  // all 2^22 are taken; next_ then moves past the hit, e.g. off 4194303 leaves next_ at 0.
  for (uint32_t i = 0; i < kRangeSize; ++i) {
    const uint32_t off = (next_ + i) % kRangeSize;
    IPAddr cand = IPAddr::V4(kAllocatedBase + off);
    if (used_.insert(cand).second) {
      next_ = (off + 1) % kRangeSize;
      return cand;
    }
  }
  return NewError("no free fake endpoint address");
}

void FakeIPAllocator::Release(const IPAddr& ip) {
  std::lock_guard lk(mu_);
  used_.erase(ip);
}

size_t FakeIPAllocator::InUse() const {
  std::lock_guard lk(mu_);
  return used_.size();
}

}  // namespace sl::lazyconn
