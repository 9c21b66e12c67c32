// Secure randomness (libsodium).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sl {

void RandomBytes(void* buf, size_t n);
uint32_t RandomUint32();
// Uniform in [0, n); n > 0.
uint32_t RandomUniform(uint32_t n);
// Uniform in [0, 1).
double RandomDouble();
// n random bytes as 2n lower-case hex characters.
std::string RandomHex(size_t n);

}  // namespace sl
