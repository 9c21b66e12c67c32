// Pieces of the QUIC transport shared by the client and the lab's relay
// service (ngtcp2 with GnuTLS). Not a light header: only QUIC code includes it.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/random.hpp"

namespace sl::relay::quic {

inline constexpr const char* kALPN = "sl-quic";
inline constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";
// Largest UDP payload we send; path MTU discovery starts lower and raises
// the size up to this where the path allows.
inline constexpr size_t kMaxUDPPayload = 1452;
inline constexpr uint64_t kMaxDatagramFrame = 65535;
inline constexpr uint64_t kIdleTimeout = 240ull * NGTCP2_SECONDS;
inline constexpr uint64_t kKeepAlive = 30ull * NGTCP2_SECONDS;
inline constexpr size_t kCIDLen = 16;

inline ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RandomBytes(dest, len); }

inline gnutls_datum_t ALPNDatum() {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(kALPN)), 7};
}

// Transport parameters both ends use: datagrams on, no streams needed.
inline void DefaultParams(ngtcp2_transport_params& p) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_data = 1 << 16;
  p.initial_max_stream_data_bidi_local = 1 << 14;
  p.initial_max_stream_data_bidi_remote = 1 << 14;
  p.initial_max_streams_bidi = 0;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = kIdleTimeout;
  p.max_datagram_frame_size = kMaxDatagramFrame;
}

inline void DefaultSettings(ngtcp2_settings& s) {
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  s.max_tx_udp_payload_size = kMaxUDPPayload;
}

inline size_t VarintLen(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < 1073741824) return 4;
  return 8;
}

// The largest DATAGRAM payload that fits one packet on the current path:
// a short header (1 + DCID + up to 4 bytes of packet number), the 16-byte
// AEAD tag, and the frame's type and length; never above what the peer takes.
inline size_t DatagramBudget(ngtcp2_conn* conn, size_t pathMax) {
  size_t overhead = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16 + 1 + VarintLen(pathMax);
  size_t budget = pathMax > overhead ? pathMax - overhead : 0;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
  if (rp) {
    uint64_t frame = rp->max_datagram_frame_size;
    uint64_t fromPeer = frame > 1 + VarintLen(frame) ? frame - 1 - VarintLen(frame) : 0;
    if (fromPeer < budget) budget = static_cast<size_t>(fromPeer);
  }
  return budget;
}
inline size_t DatagramBudget(ngtcp2_conn* conn) {
  return DatagramBudget(conn, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
}

}  // namespace sl::relay::quic
