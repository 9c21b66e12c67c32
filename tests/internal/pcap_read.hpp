// Reads a pcap stream back with libpcap's own reader.
#pragma once

#include <pcap/pcap.h>

#include <cstdio>
#include <string>
#include <vector>

namespace sltest {

struct PcapRead {
  // Stays -1 when the stream could not be opened, so a failure can be told apart from any real
  // link type.
  int linkType = -1;
  std::vector<std::vector<uint8_t>> packets;
  std::string err;
};

inline PcapRead ReadPcap(const std::vector<uint8_t>& stream) {
  PcapRead out;
  FILE* f = ::fmemopen(const_cast<uint8_t*>(stream.data()), stream.size(), "rb");
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = f ? pcap_fopen_offline(f, errbuf) : nullptr;
  if (!p) {
    out.err = errbuf;
    if (f) std::fclose(f);
    return out;
  }
  out.linkType = pcap_datalink(p);
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(p, &h, &data) == 1) out.packets.emplace_back(data, data + h->caplen);
  pcap_close(p);
  return out;
}

}  // namespace sltest
