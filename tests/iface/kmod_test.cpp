/*
 * Tests kmod's module handling against FakeMachine, whose System callbacks serve files from a map,
 * walk a list of module paths, record each successful load and fail chosen loads with an errno.
 * StatusOf reads the state column of /proc/modules. LoadModule consults modules.builtin, the
 * module tree and modules.dep, loads dependencies before the module, and retries a failed plain
 * load with other flags or from memory. WGIface::New takes the same System to choose kernel mode,
 * userspace or failure.
 */
#include "iface/kmod.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/format.hpp"
#include "iface/wgiface.hpp"

namespace sl::iface {
namespace {

using kmod::ModuleStatus;

// A made-up machine: files, a module tree and the loads it saw.
struct FakeMachine {
  std::map<std::string, std::string> files;
  std::vector<std::string> tree;  // module files under moduleDir
  // Each successful load, as "path flags=N" or "memory:image"; failed attempts are not recorded.
  std::vector<std::string> loads;
  std::map<std::string, int> failWith;  // path -> errno for a plain load
  // When false, failWith applies to loads with any flags, so a retry with other flags fails too.
  bool compressedLoads = true;
  // The answer linkKindKnown gives; true lets New choose kernel mode.
  bool kindKnown = false;
  bool tunPresent = true;

  kmod::System Sys() {
    kmod::System s;
    s.moduleDir = "/lib/modules/6.1.0-test";
    s.readFile = [this](const std::string& p) -> Result<std::string> {
      auto it = files.find(p);
      if (it == files.end()) return PathError("open", p, ENOENT);
      return it->second;
    };
    s.walk = [this](const std::string&, const std::function<bool(const std::string&)>& visit) -> Error {
      for (const auto& p : tree) {
        // visit returns true to stop the walk early.
        if (visit(p)) break;
      }
      return Error();
    };
    s.loadFromFile = [this](const std::string& p, int flags) -> Error {
      auto it = failWith.find(p);
      // With compressedLoads set, only the flags 0 attempt fails, so a retry with other flags
      // succeeds.
      if (it != failWith.end() && (flags == 0 || !compressedLoads)) return ErrnoError(it->second);
      loads.push_back(Sprintf("%s flags=%d", p, flags));
      return Error();
    };
    s.loadFromMemory = [this](const std::string& image) -> Error {
      loads.push_back("memory:" + image);
      return Error();
    };
    // The only path that exists is /dev/net/tun, and only while tunPresent is set.
    s.exists = [this](const std::string& p) { return p == "/dev/net/tun" && tunPresent; };
    s.linkKindKnown = [this](const std::string&) { return kindKnown; };
    return s;
  }
};

TEST(Kmod, NameFromPath) {
  // The directory and every extension (.ko, .xz, .zst) are stripped, and dashes become
  // underscores.
  EXPECT_EQ(kmod::ModuleNameFromPath("/lib/modules/x/kernel/wire-guard.ko.xz"), "wire_guard");
  EXPECT_EQ(kmod::ModuleNameFromPath("kernel/drivers/net/tun.ko"), "tun");
  EXPECT_EQ(kmod::ModuleNameFromPath("udp_tunnel.ko.zst"), "udp_tunnel");
}

TEST(Kmod, StatusFromProcModules) {
  FakeMachine m;
  // /proc/modules lines give name, size, use count, users, state and address.
  m.files["/proc/modules"] =
      "wireguard 98304 0 - Live 0x0000000000000000\n"
      "udp_tunnel 28672 1 wireguard, Live 0x0\n"
      "tun 61440 0 - Loading 0x0\n"
      "ip6_udp_tunnel 16384 0 - Unloading 0x0\n"
      "odd 1 0 - Weird 0x0\n";
  auto sys = m.Sys();
  EXPECT_EQ(kmod::StatusOf(sys, "wireguard"), ModuleStatus::Live);
  // A nonzero use count turns a Live module into InUse.
  EXPECT_EQ(kmod::StatusOf(sys, "udp_tunnel"), ModuleStatus::InUse);
  EXPECT_EQ(kmod::StatusOf(sys, "tun"), ModuleStatus::Loading);
  EXPECT_EQ(kmod::StatusOf(sys, "ip6_udp_tunnel"), ModuleStatus::Unloading);
  // A state word that is not recognised counts as Unloaded, the same as an absent module.
  EXPECT_EQ(kmod::StatusOf(sys, "odd"), ModuleStatus::Unloaded);
  EXPECT_EQ(kmod::StatusOf(sys, "absent"), ModuleStatus::Unloaded);
  m.files.erase("/proc/modules");
  Error err;
  // Without /proc/modules the status is Unknown, and the read error comes back through err.
  EXPECT_EQ(kmod::StatusOf(m.Sys(), "wireguard", &err), ModuleStatus::Unknown);
  EXPECT_TRUE(err);
}

TEST(Kmod, LoadsDependenciesFirstAndHandlesCompressedFiles) {
  FakeMachine m;
  const std::string dir = "/lib/modules/6.1.0-test";
  m.files["/proc/modules"] = "";
  m.files[dir + "/modules.builtin"] = "kernel/net/ipv4/udp.ko\n";
  // wireguard's line names two dependencies; ip6_udp_tunnel has no entry and no tree file, yet it
  // is still loaded from the path given in that line.
  m.files[dir + "/modules.dep"] =
      "kernel/drivers/net/wireguard/wireguard.ko.xz: kernel/net/ipv4/udp_tunnel.ko.xz kernel/net/ipv6/ip6_udp_tunnel.ko.xz\n"
      "kernel/net/ipv4/udp_tunnel.ko.xz:\n";
  m.tree = {dir + "/kernel/net/ipv4/udp_tunnel.ko.xz", dir + "/kernel/drivers/net/wireguard/wireguard.ko.xz"};
  // Every file is compressed: the plain load answers ENOEXEC.
  for (const char* f : {"/kernel/net/ipv4/udp_tunnel.ko.xz", "/kernel/net/ipv6/ip6_udp_tunnel.ko.xz",
                        "/kernel/drivers/net/wireguard/wireguard.ko.xz"}) {
    m.failWith[dir + f] = ENOEXEC;
  }
  bool loaded = false;
  ASSERT_FALSE(kmod::LoadModule(m.Sys(), "wireguard", &loaded));
  EXPECT_TRUE(loaded);
  // Dependencies in their listed order, then wireguard. Each plain attempt failed with ENOEXEC,
  // and the flags 4 retry succeeded.
  EXPECT_EQ(m.loads, (std::vector<std::string>{dir + "/kernel/net/ipv4/udp_tunnel.ko.xz flags=4",
                                               dir + "/kernel/net/ipv6/ip6_udp_tunnel.ko.xz flags=4",
                                               dir + "/kernel/drivers/net/wireguard/wireguard.ko.xz flags=4"}));

  // A kernel that cannot decompress: a clear error naming the module.
  FakeMachine old = m;
  old.loads.clear();
  old.compressedLoads = false;
  // Every attempt fails, so the first dependency's failure stops the load and is wrapped with both
  // module names.
  Error err = kmod::LoadModule(old.Sys(), "wireguard");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "couldn't load wireguard module, error: couldn't load dependency module udp_tunnel for wireguard");
}

TEST(Kmod, BuiltinMissingAndMemoryFallback) {
  FakeMachine m;
  const std::string dir = "/lib/modules/6.1.0-test";
  m.files["/proc/modules"] = "";
  m.files[dir + "/modules.builtin"] = "kernel/drivers/net/tun.ko\n";
  bool loaded = false;
  ASSERT_FALSE(kmod::LoadModule(m.Sys(), "tun", &loaded));
  EXPECT_TRUE(loaded) << "a built-in module counts as loaded";
  EXPECT_TRUE(m.loads.empty());

  // nosuchmodule appears nowhere, so the call succeeds with loaded false.
  ASSERT_FALSE(kmod::LoadModule(m.Sys(), "nosuchmodule", &loaded));
  EXPECT_FALSE(loaded) << "no module file: not loaded, no error";

  m.files[dir + "/modules.dep"] = "kernel/extra/thing.ko:\n";
  m.files[dir + "/kernel/extra/thing.ko"] = "ELFIMAGE";
  m.tree = {dir + "/kernel/extra/thing.ko"};
  // ENOSYS on every flags value makes LoadModule read the file itself and load the image from
  // memory.
  m.failWith[dir + "/kernel/extra/thing.ko"] = ENOSYS;
  m.compressedLoads = false;
  ASSERT_FALSE(kmod::LoadModule(m.Sys(), "thing", &loaded));
  EXPECT_EQ(m.loads, std::vector<std::string>{"memory:ELFIMAGE"}) << "without finit_module the image goes from memory";
}

TEST(ModeChoice, KernelUserspaceOrNothing) {
  auto opts = [](FakeMachine& m) {
    WGIFaceOpts o;
    o.address = *Address::ParseWGAddress("100.64.0.7/16");
    o.WGPrivKey = WgKey::GeneratePrivate().String();
    o.Modules = m.Sys();
    return o;
  };
  FakeMachine kernel;
  // With the link kind known, New picks kernel mode.
  kernel.kindKnown = true;
  auto k = WGIface::New(opts(kernel));
  ASSERT_TRUE(k.ok());
  EXPECT_FALSE((*k)->IsUserspaceBind());
  // A kernel-mode interface has no userspace device, so it takes no filter and has no wg::Device.
  EXPECT_EQ((*k)->SetFilter(nullptr).Message(), "userspace packet filtering not handled on this device");
  EXPECT_EQ((*k)->GetWGDevice(), nullptr);
  EXPECT_FALSE((*k)->Close()) << "closing a never-created kernel interface does nothing";

  // The environment switch forces userspace even though the link kind is known. It is unset right
  // after so later tests see kernel detection again.
  setenv("SL_WG_KERNEL_DISABLED", "true", 1);
  auto disabled = WGIface::New(opts(kernel));
  ASSERT_TRUE(disabled.ok());
  EXPECT_TRUE((*disabled)->IsUserspaceBind()) << "the switch turns kernel mode off";
  unsetenv("SL_WG_KERNEL_DISABLED");

  FakeMachine user;
  // The kind is unknown but /dev/net/tun exists, so New picks userspace.
  user.files["/proc/modules"] = "";
  auto u = WGIface::New(opts(user));
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE((*u)->IsUserspaceBind());

  FakeMachine none;
  // With neither the kernel link kind nor /dev/net/tun, New fails.
  none.tunPresent = false;
  none.files["/proc/modules"] = "";
  auto n = WGIface::New(opts(none));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "tun module not available");
}

}  // namespace
}  // namespace sl::iface
