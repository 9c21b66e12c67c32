/*
 * Turns configurer operations into WireGuard UAPI text for an in-process device, and parses the
 * device's UAPI answers back into statistics. Each operation parses the peer key, builds a
 * DeviceConfig through the changes helpers, and Set serializes it with ToUAPI before passing it to
 * the set function. Reads go through the get function. ParseUAPIStats builds the full Stats, while
 * FetchStats builds only per-peer counters and feeds the StatsCache behind GetStats.
 * RemoveAllowedIP and RemoveEndpointAddress first read the current state and then write a
 * replacement, so each one is a read followed by one or two sets.
 */
#include "iface/configurer.hpp"

#include "wireguard/crypto.hpp"

#include <charconv>

#include "core/format.hpp"
#include "core/log.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/device.hpp"
#include "wireguard/uapi.hpp"

namespace sl::iface {

const Error ErrAllowedIPNotFound = NewError("allowed IP not found");

namespace {

// Lowercase hex, two characters per byte, high nibble first: a byte 0xa5 becomes "a5", so a
// 32-byte key becomes 64 characters.
std::string HexKey(const WgKey& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k.Bytes()) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// The odd-length check comes first, so "abc" reports an odd length while a 62-character string
// reports "expected 32 bytes, got 31". Each pair must be consumed fully by from_chars, so a sign
// or any non-hex character fails.
Result<WgKey> ParseHexKey(std::string_view v) {
  if (v.size() % 2 != 0) return Errorf("failed to decode hex key: %w", NewError("encoding/hex: odd length hex string"));
  std::array<uint8_t, 32> b{};
  if (v.size() != 64) return Errorf("invalid key length: expected 32 bytes, got %d", v.size() / 2);
  for (size_t i = 0; i < 32; ++i) {
    unsigned x = 0;
    auto r = std::from_chars(v.data() + 2 * i, v.data() + 2 * i + 2, x, 16);
    if (r.ec != std::errc() || r.ptr != v.data() + 2 * i + 2) {
      return Errorf("failed to decode hex key: %w", NewError("encoding/hex: invalid byte"));
    }
    b[i] = static_cast<uint8_t>(x);
  }
  return WgKey(b);
}

// Strips spaces, tabs and carriage returns from both ends only; whitespace inside is kept.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits on '\n' into views of text, so text must outlive the result. A trailing newline yields a
// final empty line and empty text yields one empty line, so callers must tolerate empty lines.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// True only when the whole view is one number that fits I: "12x", empty input and out-of-range
// values all fail.
template <class I>
bool ParseInt(std::string_view v, I& out) {
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

}  // namespace

namespace changes {

namespace {
// Wraps a single peer change in an otherwise empty DeviceConfig, so no device-level key is sent
// with it.
DeviceConfig One(PeerConfig p) {
  DeviceConfig c;
  c.Peers.push_back(std::move(p));
  return c;
}
}  // namespace

// ReplacePeers makes the device drop every peer it has, so peers must be added again after this
// change.
DeviceConfig Interface(const WgKey& privateKey, int port, uint32_t mark) {
  DeviceConfig c;
  c.PrivateKey = privateKey;
  c.ListenPort = port;
  c.ReplacePeers = true;
  c.FirewallMark = mark;
  return c;
}

// Without UpdateOnly the device creates the peer if it is absent. Without ReplaceAllowedIPs the
// given prefixes are added to those the peer already has. The keepalive is always set, so a zero
// duration is sent as well.
DeviceConfig UpdatePeer(const WgKey& peer, const std::vector<Prefix>& allowedIps, Duration keepAlive,
                        const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& preSharedKey) {
  PeerConfig p;
  p.PublicKey = peer;
  p.PresharedKey = preSharedKey;
  p.Endpoint = endpoint;
  p.PersistentKeepalive = keepAlive;
  p.AllowedIPs = allowedIps;
  return One(std::move(p));
}

DeviceConfig RemovePeer(const WgKey& peer) {
  PeerConfig p;
  p.PublicKey = peer;
  p.Remove = true;
  return One(std::move(p));
}

// UpdateOnly keeps this from creating a peer that does not exist; the prefix is added to the
// peer's current list.
DeviceConfig AddAllowedIP(const WgKey& peer, const Prefix& prefix) {
  PeerConfig p;
  p.PublicKey = peer;
  p.UpdateOnly = true;
  p.AllowedIPs = {prefix};
  return One(std::move(p));
}

// With an empty list this clears the peer's allowed IPs, because the replace flag is sent with no
// allowed_ip lines after it.
DeviceConfig ReplaceAllowedIPs(const WgKey& peer, std::vector<Prefix> allowedIps, bool updateOnly) {
  PeerConfig p;
  p.PublicKey = peer;
  p.UpdateOnly = updateOnly;
  p.ReplaceAllowedIPs = true;
  p.AllowedIPs = std::move(allowedIps);
  return One(std::move(p));
}

// Only the peer key and the preshared key are sent, so the peer's other settings stay as they are.
DeviceConfig PresharedKey(const WgKey& peer, const WgKey& psk, bool updateOnly) {
  PeerConfig p;
  p.PublicKey = peer;
  p.PresharedKey = psk;
  p.UpdateOnly = updateOnly;
  return One(std::move(p));
}

}  // namespace changes

// Device keys come first. Each peer section then opens with its public_key line, and every line up
// to the next public_key belongs to that peer, which is why public_key is written first in each
// peer.
std::string ToUAPI(const DeviceConfig& c) {
  std::string s;
  if (c.PrivateKey) s += "private_key=" + HexKey(*c.PrivateKey) + "\n";
  if (c.ListenPort) s += Sprintf("listen_port=%d\n", *c.ListenPort);
  if (c.ReplacePeers) s += "replace_peers=true\n";
  if (c.FirewallMark) s += Sprintf("fwmark=%d\n", *c.FirewallMark);
  for (const auto& p : c.Peers) {
    s += "public_key=" + HexKey(p.PublicKey) + "\n";
    if (p.Remove) s += "remove=true\n";
    if (p.UpdateOnly) s += "update_only=true\n";
    if (p.PresharedKey) s += "preshared_key=" + HexKey(*p.PresharedKey) + "\n";
    if (p.Endpoint) s += "endpoint=" + p.Endpoint->String() + "\n";
    // The keepalive is truncated to whole seconds: 1500 ms is sent as 1.
    if (p.PersistentKeepalive) {
      s += Sprintf("persistent_keepalive_interval=%d\n",
                   std::chrono::duration_cast<std::chrono::seconds>(*p.PersistentKeepalive).count());
    }
    if (p.ReplaceAllowedIPs) s += "replace_allowed_ips=true\n";
    for (const auto& ip : p.AllowedIPs) s += "allowed_ip=" + ip.String() + "\n";
  }
  return s;
}

// Lines before the first public_key set device fields. Each public_key closes the previous peer
// and opens a new one, and peer keys seen before any peer are ignored. A bad key or endpoint is
// logged and its line skipped rather than failing the whole parse.
Stats ParseUAPIStats(const std::string& text) {
  Stats st;
  std::optional<PeerStats> cur;
  std::string_view all = Trim(text);
  for (std::string_view line : Lines(all)) {
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "private_key") {
      auto k = ParseHexKey(value);
      if (!k) {
        log::Errorf("failed to parse private key: %v", k.error());
        continue;
      }
      // Only the derived public key is kept; the private key itself is not stored in the result.
      st.PublicKey = k->PublicKey().String();
    } else if (key == "listen_port") {
      ParseInt(value, st.ListenPort);
    } else if (key == "fwmark") {
      ParseInt(value, st.FWMark);
    } else if (key == "public_key") {
      auto k = ParseHexKey(value);
      if (!k) {
        log::Errorf("failed to parse public key: %v", k.error());
        continue;
      }
      if (cur) st.Peers.push_back(std::move(*cur));
      cur = PeerStats{};
      cur->PublicKey = k->String();
    } else if (!cur) {
      continue;
    } else if (key == "endpoint") {
      std::string host, port;
      if (auto err = SplitHostPort(value, host, port)) {
        log::Errorf("failed to parse endpoint: %v", err);
        continue;
      }
      uint16_t p = 0;
      if (!ParseInt(port, p)) {
        log::Errorf("failed to parse endpoint port: %v", Errorf("invalid port %q", port));
        continue;
      }
      // An unparseable host still records the endpoint, with a zero address and the parsed port.
      // Unmap turns an IPv4-mapped IPv6 address into plain IPv4.
      auto ip = IPAddr::Parse(host);
      cur->Endpoint = IPAddrPort(ip.ok() ? ip->Unmap() : IPAddr(), p);
    } else if (key == "allowed_ip") {
      if (auto p = Prefix::Parse(value); p.ok()) cur->AllowedIPs.push_back(*p);
    } else if (key == "rx_bytes") {
      ParseInt(value, cur->RxBytes);
    } else if (key == "tx_bytes") {
      ParseInt(value, cur->TxBytes);
    } else if (key == "last_handshake_time_sec") {
      int64_t sec = 0;
      // Zero seconds means no handshake and maps to the zero Time rather than the Unix epoch.
      if (ParseInt(value, sec)) cur->LastHandshake = sec == 0 ? Time() : Time::FromUnix(sec, 0);
    } else if (key == "preshared_key") {
      // An empty or all-zero value leaves PresharedKey at its zero-filled default.
      if (value.empty() || value == std::string(64, '0')) continue;
      if (auto k = ParseHexKey(value); k.ok()) cur->PresharedKey = k->Bytes();
    }
  }
  // The last peer has no following public_key to close it, so it is added here.
  if (cur) st.Peers.push_back(std::move(*cur));
  return st;
}

// Both callbacks capture device by reference, so the device must outlive this configurer. A failed
// UAPI listener is only logged, and the configurer works without the socket.
WGUSPConfigurer::WGUSPConfigurer(wg::Device& device, std::string deviceName, std::shared_ptr<ActivityRecorder> activity,
                                 uint32_t controlPlaneMark, bool withUapiSocket, std::string uapiDir)
    : WGUSPConfigurer([&device](std::string_view t) { return device.IpcSet(t); }, [&device](bool withPrivateKey) { return device.IpcGet(withPrivateKey); },
                      std::move(deviceName), std::move(activity), controlPlaneMark) {
  if (withUapiSocket) {
    auto l = wg::UapiListener::Listen(name_, device, uapiDir);
    if (!l) log::Errorf("failed to open uapi listener: %v", l.error());
    else uapi_ = std::move(*l);
  }
}

WGUSPConfigurer::WGUSPConfigurer(SetFn set, GetFn get, std::string deviceName,
                                 std::shared_ptr<ActivityRecorder> activity, uint32_t controlPlaneMark)
    : set_(std::move(set)),
      get_(std::move(get)),
      name_(std::move(deviceName)),
      activity_(std::move(activity)),
      mark_(controlPlaneMark),
      cache_(std::chrono::seconds(1), [this] { return FetchStats(); }) {}

// Close runs its body once, so an explicit Close before destruction is harmless.
WGUSPConfigurer::~WGUSPConfigurer() { Close(); }

Error WGUSPConfigurer::Set(const DeviceConfig& c) { return set_(ToUAPI(c)); }

Error WGUSPConfigurer::ConfigureInterface(const std::string& privateKey, int port) {
  // A key that fails to parse returns before anything is sent.
  auto key = WgKey::Parse(privateKey);
  if (!key) return key.error();
  return Set(changes::Interface(*key, port, mark_));
}

Error WGUSPConfigurer::UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIps, Duration keepAlive,
                                  const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& preSharedKey) {
  auto key = WgKey::Parse(peerKey);
  if (!key) return key.error();
  if (auto err = Set(changes::UpdatePeer(*key, allowedIps, keepAlive, endpoint, preSharedKey))) return err;
  // The activity recorder is updated only after the device accepted the change, and only when an
  // endpoint was given. The address is unmapped so an IPv4-mapped endpoint is stored as IPv4.
  if (endpoint && activity_) {
    activity_->UpsertAddress(peerKey, IPAddrPort(endpoint->Addr().Unmap(), endpoint->Port()));
  }
  return Error();
}

Error WGUSPConfigurer::RemovePeer(const std::string& peerKey) {
  auto key = WgKey::Parse(peerKey);
  if (!key) return key.error();
  Error err = Set(changes::RemovePeer(*key));
  // The recorder entry is removed even when the device reports an error, and that error is still
  // returned.
  if (activity_) activity_->Remove(peerKey);
  return err;
}

Error WGUSPConfigurer::AddAllowedIP(const std::string& peerKey, const Prefix& prefix) {
  auto key = WgKey::Parse(peerKey);
  if (!key) return key.error();
  return Set(changes::AddAllowedIP(*key, prefix));
}

Error WGUSPConfigurer::RemoveAllowedIP(const std::string& peerKey, const Prefix& prefix) {
  std::string conf = get_(false);
  auto key = WgKey::Parse(peerKey);
  if (!key) return key.error();
  const std::string wanted = "public_key=" + HexKey(*key);
  const std::string target = "allowed_ip=" + prefix.String();
  bool inPeer = false, found = false;
  std::vector<Prefix> kept;
  for (std::string_view raw : Lines(conf)) {
    std::string_view line = Trim(raw);
    if (line.starts_with("public_key=")) {
      // Each public_key line ends the previous section, so allowed_ip lines of other peers are
      // skipped.
      inPeer = line == wanted;
      continue;
    }
    if (!inPeer || !line.starts_with("allowed_ip=")) continue;
    if (line == target) {
      found = true;
      continue;
    }
    // 11 is the length of "allowed_ip=". Any other allowed IP of the peer that does not parse
    // aborts the whole removal.
    auto p = Prefix::Parse(line.substr(11));
    if (!p) return p.error();
    kept.push_back(*p);
  }
  // When the prefix is absent, nothing is written.
  if (!found) return ErrAllowedIPNotFound;
  // UpdateOnly keeps this from recreating the peer if it was removed after the read.
  return Set(changes::ReplaceAllowedIPs(*key, kept, true));
}

Error WGUSPConfigurer::RemoveEndpointAddress(const std::string& peerKey) {
  auto key = WgKey::Parse(peerKey);
  if (!key) return Errorf("parse peer key: %w", key.error());
  Stats st = ParseUAPIStats(get_(false));
  const PeerStats* found = nullptr;
  // If the key appears more than once, the last match is used.
  for (const auto& p : st.Peers) {
    if (p.PublicKey == key->String()) found = &p;
  }
  if (!found) return Errorf("peer %s not found", peerKey);
  std::vector<Prefix> allowed = found->AllowedIPs;
  // Removing and re-adding the peer with only its allowed IPs drops its endpoint. Other settings
  // the peer had, such as keepalive or preshared key, are not sent again, and between the two sets
  // the peer is absent from the device.
  if (auto err = Set(changes::RemovePeer(*key))) return Errorf("failed to remove peer: %s", err);
  if (auto err = Set(changes::ReplaceAllowedIPs(*key, allowed, false))) return Errorf("remove endpoint address: %w", err);
  return Error();
}

Error WGUSPConfigurer::SetPresharedKey(const std::string& peerKey, const WgKey& psk, bool updateOnly) {
  auto key = WgKey::Parse(peerKey);
  if (!key) return key.error();
  return Set(changes::PresharedKey(*key, psk, updateOnly));
}

Result<std::map<std::string, WGStats>> WGUSPConfigurer::FetchStats() {
  // Counted before the read, so StatsFetches includes fetches that later fail.
  fetches_.fetch_add(1);
  std::string conf = get_(false);
  std::map<std::string, WGStats> out;
  // cur only marks that a peer section has begun, and curKey names it. A repeated public_key
  // resets that peer's counters to zero.
  std::string* cur = nullptr;
  std::string curKey;
  for (std::string_view raw : Lines(conf)) {
    std::string_view line = Trim(raw);
    if (line.starts_with("public_key=")) {
      auto k = ParseHexKey(line.substr(11));
      // Unlike ParseUAPIStats, any malformed key or counter fails the whole fetch.
      if (!k) return Errorf("decode peerID: %w", k.error());
      curKey = k->String();
      out[curKey] = WGStats{};
      cur = &curKey;
      continue;
    }
    if (!cur) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    WGStats& s = out[curKey];
    if (key == "rx_bytes") {
      if (!ParseInt(value, s.RxBytes)) return Errorf("parse rx_bytes: %w", Errorf("invalid syntax %q", value));
    } else if (key == "tx_bytes") {
      if (!ParseInt(value, s.TxBytes)) return Errorf("parse tx_bytes: %w", Errorf("invalid syntax %q", value));
    } else if (key == "last_handshake_time_sec") {
      int64_t sec = 0;
      if (!ParseInt(value, sec)) return Errorf("parse handshake sec: %w", Errorf("invalid syntax %q", value));
      s.LastHandshake = sec == 0 ? Time() : Time::FromUnix(sec, 0);
    }
  }
  return out;
}

Result<std::map<std::string, WGStats>> WGUSPConfigurer::GetStats() { return cache_.Get(); }

Result<Stats> WGUSPConfigurer::FullStats() {
  // The private key is read only to learn the public one, and wiped.
  std::string conf = get_(true);
  Stats st = ParseUAPIStats(conf);
  wg::Wipe(conf.data(), conf.size());
  st.DeviceName = name_;
  return st;
}

std::optional<std::map<std::string, Time>> WGUSPConfigurer::LastActivities() {
  // Without a recorder the result is an empty map, not nullopt.
  if (!activity_) return std::map<std::string, Time>{};
  return activity_->GetLastActivities();
}

Error WGUSPConfigurer::Close() {
  // Only the UAPI listener is closed here; the device is not, and the result is always success.
  std::call_once(closeOnce_, [this] {
    if (uapi_) uapi_->Close();
  });
  return Error();
}

}  // namespace sl::iface
