/*
 * Thin wrappers over libsodium's random generator. Each entry point first runs a one-time
 * initialisation that aborts the process if libsodium cannot start. The hex and double helpers are
 * built on RandomBytes.
 */
#include "core/random.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstdio>

namespace sl {

namespace {

void EnsureSodium() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads at the same time, so sodium_init runs before any draw.
  static const bool ok = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ok;
}

}  // namespace

void RandomBytes(void* buf, size_t n) {
  EnsureSodium();
  randombytes_buf(buf, n);
}

uint32_t RandomUint32() {
  EnsureSodium();
  return randombytes_random();
}

uint32_t RandomUniform(uint32_t n) {
  EnsureSodium();
  return randombytes_uniform(n);
}

double RandomDouble() {
  uint64_t v;
  RandomBytes(&v, sizeof v);
  // Keeps the top 53 bits, which is the precision of a double's mantissa, then scales by 2^-53.
  // The largest draw, 2^53-1, gives just under 1.0, so the result stays in [0, 1).
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}

std::string RandomHex(size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string raw(n, '\0');
  RandomBytes(raw.data(), n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

}  // namespace sl
