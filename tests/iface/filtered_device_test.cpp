/*
 * Tests FilteredDevice, which wraps a TUN device and passes packets through an optional
 * PacketFilter and PacketCapture. Read pulls packets from the fake TUN, filters them as outbound
 * and compacts the survivors to the front of the batch. Write filters inbound packets and hands
 * only survivors to the TUN. A throwing TUN shows that exceptions become errors and call the panic
 * handler, and that Close reaches the wrapped device once.
 */
#include "iface/filtered_device.hpp"

#include <gtest/gtest.h>

#include "wireguard/fake_tun.hpp"

namespace sl::iface {
namespace {

using sltest::Ipv4Packet;

// Drops packets whose last address byte is 13; records what it saw.
class OddFilter final : public firewall::PacketFilter {
 public:
  // Byte 19 is the last byte of the IPv4 destination address (header bytes 16 to 19); returning
  // true drops the packet.
  bool FilterOutbound(uint8_t* p, size_t size) override {
    outSizes.push_back(size);
    return p[19] == 13;
  }
  bool FilterInbound(uint8_t* p, size_t size) override {
    inSizes.push_back(size);
    return p[19] == 13;
  }
  void SetTCPPacketHook(const IPAddr&, uint16_t, firewall::PacketHookFn) override {}
  void SetUDPPacketHook(const IPAddr&, uint16_t, firewall::PacketHookFn) override {}
  std::vector<size_t> outSizes, inSizes;
};

class RecordingCapture final : public firewall::PacketCapture {
 public:
  // Records the destination's last byte and the direction of each offered packet.
  void Offer(std::span<const uint8_t> p, bool outbound) override { offers.emplace_back(p[19], outbound); }
  std::vector<std::pair<uint8_t, bool>> offers;
};

struct Fixture {
  sltest::FakeTun* tun;
  std::unique_ptr<FilteredDevice> dev;
  // Four 2048-byte buffers. bufs are views over storage, so copying into storage sets the packets
  // Write sees.
  std::vector<std::vector<uint8_t>> storage = std::vector<std::vector<uint8_t>>(4, std::vector<uint8_t>(2048));
  std::vector<wg::PacketBuf> bufs;
  std::vector<size_t> sizes = std::vector<size_t>(4);
  Fixture() {
    auto t = std::make_unique<sltest::FakeTun>();
    tun = t.get();
    dev = std::make_unique<FilteredDevice>(std::move(t));
    for (auto& s : storage) bufs.emplace_back(s.data(), s.size());
  }
};

TEST(FilteredDevice, OutboundDropsShiftTheBatch) {
  Fixture f;
  auto filter = std::make_shared<OddFilter>();
  auto capture = std::make_shared<RecordingCapture>();
  f.dev->SetFilter(filter);
  f.dev->SetCapture(capture);
  f.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.12", 10));
  f.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.13", 11));
  f.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.14", 12));
  // Offset 16 leaves headroom before each packet, so packet bytes start at bufs[i][16].
  auto n = f.dev->Read(f.bufs, f.sizes, 16);
  ASSERT_TRUE(n.ok());
  // Three packets are read, the one to .13 is dropped, and two are returned.
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(f.bufs[0][16 + 19], 12);
  // Payloads of 10, 11 and 12 bytes give packets of 30, 31 and 32 (20-byte header plus payload).
  // Size 30 identifies .12 in slot 0, and size 32 shows .14 moved into slot 1.
  EXPECT_EQ(f.sizes[0], 30u);
  EXPECT_EQ(f.bufs[1][16 + 19], 14);
  EXPECT_EQ(f.sizes[1], 32u);
  // The filter sees all three packets, including the one it drops, each with its own size.
  EXPECT_EQ(filter->outSizes, (std::vector<size_t>{30, 31, 32}));
  // Dropped outbound packets are never offered to the capture.
  EXPECT_EQ(capture->offers, (std::vector<std::pair<uint8_t, bool>>{{12, true}, {14, true}}));
}

TEST(FilteredDevice, InboundWritesSurvivorsOnly) {
  Fixture f;
  auto filter = std::make_shared<OddFilter>();
  auto capture = std::make_shared<RecordingCapture>();
  f.dev->SetFilter(filter);
  f.dev->SetCapture(capture);
  uint8_t last[] = {12, 13, 14};
  for (int i = 0; i < 3; ++i) {
    // Each packet is built to .12, then byte 19 is overwritten so the destinations end in 12, 13
    // and 14; the filter looks only at that byte.
    auto p = Ipv4Packet("100.64.0.1", "100.64.0.12", 5 + i);
    p[19] = last[i];
    std::copy(p.begin(), p.end(), f.storage[i].begin() + 16);
    f.sizes[i] = p.size();
  }
  // Only the first three buffers are passed, with the same 16-byte offset. A false Error means
  // success even though one packet was dropped.
  ASSERT_FALSE(f.dev->Write(std::span<const wg::PacketBuf>(f.bufs.data(), 3), std::span<const size_t>(f.sizes.data(), 3), 16));
  EXPECT_EQ(f.dev->LastWritten(), 2u) << "three packets, one dropped, two written";
  // Survivors arrive at the TUN in their batch order.
  EXPECT_EQ(f.tun->NextDelivered()->at(19), 12);
  EXPECT_EQ(f.tun->NextDelivered()->at(19), 14);
  EXPECT_EQ(filter->inSizes, (std::vector<size_t>{25, 26, 27})) << "each packet's own length";
  // Inbound packets are offered before filtering, dropped or not.
  EXPECT_EQ(capture->offers.size(), 3u);
}

TEST(FilteredDevice, NoFilterPassesEverything) {
  Fixture f;
  f.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.13", 1));
  auto n = f.dev->Read(f.bufs, f.sizes, 16);
  ASSERT_TRUE(n.ok());
  // With no filter set, even the packet to .13 passes.
  EXPECT_EQ(*n, 1u);
  f.dev->SetFilter(std::make_shared<OddFilter>());
  // Setting nullptr removes the filter, after which Filter() reports none.
  f.dev->SetFilter(nullptr);
  EXPECT_EQ(f.dev->Filter(), nullptr);
}

class ThrowingTun final : public wg::TunDevice {
 public:
  // Both I/O calls throw, to model a device fault.
  Result<size_t> Read(std::span<wg::PacketBuf>, std::span<size_t>, size_t) override {
    throw std::runtime_error("boom");
  }
  Error Write(std::span<const wg::PacketBuf>, std::span<const size_t>, size_t) override {
    throw std::runtime_error("bang");
  }
  size_t BatchSize() const override { return 1; }
  std::string Name() const override { return "t"; }
  int MTU() const override { return 1280; }
  Error Close() override {
    ++closes;
    return NewError("closed");
  }
  int closes = 0;
};

TEST(FilteredDevice, FaultsBecomeErrorsAndCallTheHandler) {
  auto t = std::make_unique<ThrowingTun>();
  ThrowingTun* raw = t.get();
  FilteredDevice dev(std::move(t));
  int calls = 0;
  // The handler counts its calls; Read and Write should each trigger it once.
  dev.SetPanicHandler(std::make_shared<FilteredDevice::PanicHandler>([&] { ++calls; }));
  std::vector<uint8_t> b(64);
  wg::PacketBuf bufs[1] = {wg::PacketBuf(b.data(), b.size())};
  size_t sizes[1] = {20};
  // Read catches the exception and returns it as an error, prefixed with the direction.
  auto r = dev.Read(bufs, sizes, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "tun device read panic: boom");
  EXPECT_EQ(dev.Write(bufs, sizes, 0).Message(), "tun device write panic: bang");
  EXPECT_EQ(calls, 2);
  // A second Close returns the same message without closing the wrapped device again.
  EXPECT_EQ(dev.Close().Message(), "closed");
  EXPECT_EQ(dev.Close().Message(), "closed");
  EXPECT_EQ(raw->closes, 1) << "the wrapped device is closed once";
}

}  // namespace
}  // namespace sl::iface
