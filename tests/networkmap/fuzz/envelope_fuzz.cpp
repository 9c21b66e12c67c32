// The compact network map: any envelope management could send is decoded
// and turned into this peer's map, within a time limit (a huge but valid
// account is slow, not wrong).
#include <cstdint>

#include "management/networkmap/networkmap.hpp"
#include "management/proto/management.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  management::NetworkMapEnvelope env;
  if (!env.ParseFromArray(data, static_cast<int>(size))) return 0;
  auto [ctx, cancel] = sl::WithTimeout(sl::Background(), std::chrono::seconds(2));
  (void)sl::networkmap::EnvelopeToNetworkMap(ctx, env, "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
                                              "mesh.example");
  cancel();
  return 0;
}
