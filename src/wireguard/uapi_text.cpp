// The UAPI text format: "set" bodies parsed and applied as one change,
// "get" answers, and the operation loop of a UAPI connection.
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "core/format.hpp"
#include "wireguard/device_impl.hpp"

namespace sl::wg {

namespace {

// Each byte becomes two lowercase hex digits, high nibble first; for example, 0x3c becomes "3c".
std::string Hex(const uint8_t* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// The input must be exactly 64 hex digits, read two at a time. from_chars accepts either letter
// case but no sign or space. The ptr check makes sure both digits were used. On failure, out may
// already hold some of the bytes.
bool ParseHexKey(std::string_view v, Bytes32& out) {
  if (v.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    unsigned x = 0;
    auto r = std::from_chars(v.data() + 2 * i, v.data() + 2 * i + 2, x, 16);
    if (r.ec != std::errc() || r.ptr != v.data() + 2 * i + 2) return false;
    out[i] = static_cast<uint8_t>(x);
  }
  return true;
}

// The error is tagged EINVAL so that IpcHandle answers errno=22 for any parse failure.
Error Invalid(std::string msg) { return Error(std::make_shared<IpcError>(EINVAL, std::move(msg))); }

}  // namespace

// Set works in two phases. First every line is parsed into locals and ops, and any bad line
// returns before anything changes. Then the whole result is applied under cfgMu. Device keys are
// accepted only before the first public_key. After that point the same keys fall through to the
// peer checks and are refused as invalid peer keys.
Error Device::Impl::Set(std::string_view config) {
  // Parse everything first so a bad line changes nothing.
  struct PeerOp {
    Bytes32 pub{};
    bool remove = false, updateOnly = false, replaceAllowed = false;
    std::optional<Bytes32> psk;
    std::optional<std::string> endpoint;
    std::optional<uint16_t> keepalive;
    std::vector<Prefix> allowedIPs;
  };
  std::optional<Bytes32> privateKey;
  std::optional<uint16_t> port;
  std::optional<uint32_t> mark;
  bool replacePeers = false;
  std::vector<PeerOp> ops;

  size_t pos = 0;
  while (pos < config.size()) {
    size_t nl = config.find('\n', pos);
    std::string_view line = config.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? config.size() : nl + 1;
    // A blank line ends the body, and anything after it is ignored.
    if (line.empty()) break;
    size_t eq = line.find('=');
    // The line may hold a key: say where it went wrong, not what it said.
    if (eq == std::string_view::npos) return Invalid(Sprintf("failed to parse line (%d bytes without '=')", line.size()));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // The value must be a plain decimal number that fills the whole value and is no larger than
    // max. For listen_port, "65536", "+1", " 1" and "" all fail. A value too big for uint64 fails
    // through from_chars.
    auto parseUint = [&](uint64_t max, uint64_t& out) {
      auto r = std::from_chars(value.data(), value.data() + value.size(), out);
      return r.ec == std::errc() && r.ptr == value.data() + value.size() && out <= max;
    };
    if (ops.empty()) {
      if (key == "private_key") {
        Bytes32 k;
        if (!ParseHexKey(value, k)) return Invalid("failed to set private_key: invalid key");
        privateKey = k;
        continue;
      }
      if (key == "listen_port") {
        uint64_t v;
        if (!parseUint(65535, v)) return Invalid(Sprintf("failed to parse listen_port: %q", std::string(value)));
        port = static_cast<uint16_t>(v);
        continue;
      }
      if (key == "fwmark") {
        uint64_t v = 0;
        // An empty fwmark value is allowed and sets the mark to 0.
        if (!value.empty() && !parseUint(0xffffffffULL, v)) {
          return Invalid(Sprintf("invalid fwmark: %q", std::string(value)));
        }
        mark = static_cast<uint32_t>(v);
        continue;
      }
      if (key == "replace_peers") {
        if (value != "true") return Invalid(Sprintf("failed to set replace_peers, invalid value: %q", std::string(value)));
        replacePeers = true;
        continue;
      }
    }
    if (key == "public_key") {
      PeerOp op;
      // Each public_key line starts a new op. A key repeated in one body gives two ops, and they
      // are applied in order.
      if (!ParseHexKey(value, op.pub)) return Invalid("failed to get peer by public key: invalid key");
      ops.push_back(std::move(op));
      continue;
    }
    if (ops.empty()) return Invalid(Sprintf("invalid UAPI device key: %q", std::string(key)));
    PeerOp& op = ops.back();
    if (key == "update_only") {
      if (value != "true") return Invalid(Sprintf("failed to set update only, invalid value: %q", std::string(value)));
      op.updateOnly = true;
    } else if (key == "remove") {
      if (value != "true") return Invalid(Sprintf("failed to set remove, invalid value: %q", std::string(value)));
      op.remove = true;
    } else if (key == "preshared_key") {
      Bytes32 k;
      if (!ParseHexKey(value, k)) return Invalid("failed to set preshared key: invalid key");
      op.psk = k;
    } else if (key == "endpoint") {
      op.endpoint = std::string(value);
      // The endpoint is parsed here only so that a bad one fails before anything is applied. The
      // apply phase parses it again and relies on this check having passed.
      auto ep = bind->ParseEndpoint(*op.endpoint);
      if (!ep) return Invalid(Sprintf("failed to set endpoint %s: %v", std::string(value), ep.error()));
    } else if (key == "persistent_keepalive_interval") {
      uint64_t v;
      if (!parseUint(65535, v)) {
        return Invalid(Sprintf("failed to set persistent keepalive interval: %q", std::string(value)));
      }
      op.keepalive = static_cast<uint16_t>(v);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return Invalid(Sprintf("failed to replace allowedips, invalid value: %q", std::string(value)));
      op.replaceAllowed = true;
    } else if (key == "allowed_ip") {
      auto p = Prefix::Parse(value);
      if (!p) return Invalid(Sprintf("failed to set allowed ip: %v", p.error()));
      op.allowedIPs.push_back(*p);
    } else if (key == "protocol_version") {
      // Only "1" is accepted, and nothing is stored.
      if (value != "1") return Invalid(Sprintf("invalid protocol version: %q", std::string(value)));
    } else {
      return Invalid(Sprintf("invalid UAPI peer key: %q", std::string(key)));
    }
  }

  std::vector<PeerPtr> keepaliveNow;
  {
    std::unique_lock lk(cfgMu);
    // The private key is set before the peer ops run. That way the self-check and the
    // static-static precomputation use the new identity.
    if (privateKey) SetPrivateKeyLocked(*privateKey);
    if (mark) fwmark = *mark;
    // replace_peers clears every peer before the ops run, so the body's peers become the whole
    // set.
    if (replacePeers) {
      while (!peers.empty()) RemovePeerLocked(peers.begin());
    }
    for (auto& op : ops) {
      // An op naming our own public key is skipped, whatever it asks for.
      if (identity.set && op.pub == identity.pub) continue;  // never a peer of ourselves
      auto it = peers.find(op.pub);
      if (op.remove) {
        if (it != peers.end()) RemovePeerLocked(it);
        continue;
      }
      if (it == peers.end()) {
        // With update_only, an unknown key creates nothing.
        if (op.updateOnly) continue;
        auto peer = std::make_shared<Peer>();
        peer->publicKey = op.pub;
        peer->cookieGen.Init(op.pub);
        peer->handshake.remoteStatic = op.pub;
        peer->handshake.staticStaticValid =
            identity.set && X25519(peer->handshake.precomputedStaticStatic, identity.priv, op.pub);
        it = peers.emplace(op.pub, peer).first;
      }
      PeerPtr peer = it->second;
      // replace_allowed_ips drops the peer's old prefixes before the body's prefixes are added.
      // Without it, the new prefixes are added to the old ones.
      if (op.replaceAllowed) allowed.RemoveByPeer(peer.get());
      for (const auto& p : op.allowedIPs) allowed.Insert(p, peer.get());
      std::lock_guard pl(peer->mu);
      if (op.psk) peer->handshake.presharedKey = *op.psk;
      if (op.endpoint) peer->endpoint = *bind->ParseEndpoint(*op.endpoint);
      if (op.keepalive) {
        Duration old = peer->persistentKeepalive;
        peer->persistentKeepalive = std::chrono::seconds(*op.keepalive);
        // Only a keepalive that goes from off to on is queued. It is sent after the locks are
        // released, and only if the device is up.
        if (old.count() == 0 && *op.keepalive > 0) keepaliveNow.push_back(peer);
      }
    }
  }
  // SetMark runs outside cfgMu, and its result is ignored.
  if (mark) (void)bind->SetMark(*mark);
  if (port) {
    std::lock_guard lk(lifeMu);
    // On an up device a new port means a rebind. If the rebind fails the reply is EADDRINUSE, and
    // the changes applied above stay in place. On a down device the port is only stored. The same
    // port on an up device changes nothing. lifeMu is taken before cfgMu.
    if (up && *port != listenPort) {
      if (auto err = Rebind(*port)) {
        return Error(std::make_shared<IpcError>(EADDRINUSE, Sprintf("failed to set listen_port: %v", err)));
      }
    } else if (!up) {
      std::unique_lock cl(cfgMu);
      listenPort = *port;
    }
  }
  bool isUp;
  {
    std::lock_guard lk(lifeMu);
    isUp = up;
  }
  if (isUp) {
    for (auto& peer : keepaliveNow) SendKeepalive(peer);
  }
  return Error();
}

std::string Device::Impl::Get(bool withPrivateKey) {
  std::string out;
  std::shared_lock lk(cfgMu);
  // The private key is printed only when asked for. listen_port and fwmark are left out when they
  // are zero.
  if (identity.set && withPrivateKey) out += "private_key=" + Hex(identity.priv.data(), 32) + "\n";
  if (listenPort) out += Sprintf("listen_port=%d\n", listenPort);
  if (fwmark) out += Sprintf("fwmark=%d\n", fwmark);
  for (auto& [pub, peer] : peers) {
    std::lock_guard pl(peer->mu);
    out += "public_key=" + Hex(pub.data(), 32) + "\n";
    out += "preshared_key=" + Hex(peer->handshake.presharedKey.data(), 32) + "\n";
    out += "protocol_version=1\n";
    if (peer->endpoint) out += "endpoint=" + peer->endpoint->DstToString() + "\n";
    int64_t ns = peer->lastHandshakeNanos.load();
    // The handshake time is split into seconds and nanoseconds; for example, 1500000000 ns gives
    // sec=1 and nsec=500000000.
    out += Sprintf("last_handshake_time_sec=%d\n", ns / 1000000000);
    out += Sprintf("last_handshake_time_nsec=%d\n", ns % 1000000000);
    out += Sprintf("tx_bytes=%d\n", peer->txBytes.load());
    out += Sprintf("rx_bytes=%d\n", peer->rxBytes.load());
    out += Sprintf("persistent_keepalive_interval=%d\n",
                   std::chrono::duration_cast<std::chrono::seconds>(peer->persistentKeepalive).count());
    for (const auto& p : allowed.EntriesForPeer(peer.get())) out += "allowed_ip=" + p.String() + "\n";
  }
  return out;
}

Error Device::IpcSet(std::string_view config) { return impl_->Set(config); }
std::string Device::IpcGet(bool withPrivateKey) { return impl_->Get(withPrivateKey); }

void Device::IpcHandle(int fd) {
  std::string in;
  char buf[4096];
  auto writeAll = [&](const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return true;
  };
  for (;;) {
    // An operation is a first line, then key=value lines up to a blank line.
    size_t end;
    // Bytes are read until a blank line ends an operation. A buffer that is nothing but "\n" also
    // stops the loop, and the check at the next step then closes the connection.
    while ((end = in.find("\n\n")) == std::string::npos && !(in.size() >= 1 && in == "\n")) {
      if (in.size() > (1 << 20)) return;  // nobody configures a device with a megabyte
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    if (end == std::string::npos) return;
    // For "get=1\n\n", end is 5. op becomes "get=1\n", verb "get=1" and body "". Erasing end+2
    // bytes also drops the blank line. A set body keeps its final newline.
    std::string op = in.substr(0, end + 1);
    in.erase(0, end + 2);
    size_t nl = op.find('\n');
    std::string verb = op.substr(0, nl);
    std::string body = op.substr(nl + 1);
    std::string reply;
    if (verb == "get=1") {
      reply = impl_->Get() + "errno=0\n\n";
    } else if (verb == "set=1") {
      Error err = impl_->Set(body);
      int code = 0;
      if (err) {
        const auto* ie = As<IpcError>(err);
        // Errors without an errno are reported as EIO.
        code = ie ? ie->Errno() : EIO;
        impl_->L().Errorf("uapi set: %v", err);
      }
      reply = Sprintf("errno=%d\n\n", code);
    } else {
      // An unknown verb gets EINVAL, and the connection stays open for the next operation.
      reply = Sprintf("errno=%d\n\n", EINVAL);
    }
    bool sent = writeAll(reply);
    // The reply is wiped whether or not the send worked.
    Wipe(reply.data(), reply.size());  // a get answer holds the private key
    if (!sent) return;
  }
}

}  // namespace sl::wg
