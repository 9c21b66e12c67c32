#!/usr/bin/env python3
"""End-to-end scenarios of the router port mapping: both sites sit behind routers that
masquerade with random ports (so server-reflexive candidates never meet) and coturn
offers TURN. Without a mapper the pair can only meet through TURN; with Debian's
miniupnpd (nftables flavour) on alpha's router, alpha maps its WireGuard port and beta
reaches it directly on the router's address and mapped port, over PCP, NAT-PMP or UPnP
IGD each on its own. The PCP scenario also shortens the lease the router grants,
restarts the router's daemon and stops alpha.

The harness (namespaces, meshlab, coturn, agents) is mesh_e2e.py's. miniupnpd runs in
alpha's router namespace with a configuration and nftables chains made here; it checks
its own reachability by STUN against a tiny responder on the hub, which is how it
accepts a WAN address in the reserved range the namespaces use.

usage: natmap_e2e.py --agent BIN --lab BIN SCENARIO
       natmap_e2e.py --list
"""

import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mesh_e2e as m  # noqa: E402

SCENARIOS = {}

WG_PORT = 51820
STUN_PORT = 3479
ALPHA_LAN = "198.18.101.2"
ALPHA_WAN = "198.18.1.2"
MINIUPNPD = "/usr/sbin/miniupnpd"


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


# A STUN responder for miniupnpd's own check: it answers every binding request
# from where it came (whatever CHANGE-REQUEST asks), which tells miniupnpd that
# nothing filters its WAN side.
_STUN = r"""
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("STUN_READY=1", flush=True)
while True:
    d, a = s.recvfrom(2048)
    if len(d) < 20 or d[0] & 0xC0 or struct.unpack("!H", d[:2])[0] != 0x0001:
        continue
    ip = struct.unpack("!I", socket.inet_aton(a[0]))[0]
    attr = struct.pack("!HHBBHI", 0x0020, 8, 0, 1, a[1] ^ 0x2112, ip ^ 0x2112A442)
    s.sendto(struct.pack("!HHI", 0x0101, len(attr), 0x2112A442) + d[8:20] + attr, a)
"""


def random_nat_site(h, name, n):
    """nat_site whose router picks a random source port for every new flow:
    what a server-reflexive candidate learnt towards coturn is of no use to
    anyone else."""
    wan = m.nat_site(h, name, n)
    # The LAN's flows only: the router's own (miniupnpd's STUN check) keep
    # their ports, as on a router with a public address.
    m.sh(f"nft flush chain ip nat post && "
         f"nft add rule ip nat post oifname wan ip saddr 198.18.{100 + n}.0/24 masquerade random", ns=f"r{name}")
    return wan


def sites(h):
    m.hub(h)
    cot = m.Coturn(h)
    random_nat_site(h, "pa", 1)
    random_nat_site(h, "pb", 2)
    return m.Lab(h, extra=cot.lab_args(turn=True))


class Miniupnpd:
    """miniupnpd on router rpa, serving the given protocols ("pcp", "natpmp",
    "upnp") to the LAN; NAT-PMP and PCP share one port there, so the one not
    wanted is refused at the router's input by its version byte."""

    NFT = """
table inet miniupnpd {
  chain forward { type filter hook forward priority 0; policy accept; jump forward_miniupnpd; }
  chain forward_miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
"""

    def __init__(self, h, protocols, max_lifetime=None):
        m.check(os.access(MINIUPNPD, os.X_OK), f"{MINIUPNPD} is missing (scripts/deps.sh installs miniupnpd-nftables)")
        self.h, self.router = h, "rpa"
        stun = m.Proc(h, "stun", [sys.executable, "-c", _STUN, m.HUB, str(STUN_PORT)])
        stun.line("STUN_READY")
        self.conf = os.path.join(h.dir, "miniupnpd.conf")
        pmp = "pcp" in protocols or "natpmp" in protocols
        lines = [
            "ext_ifname=wan", "listening_ip=lan", f"enable_natpmp={'yes' if pmp else 'no'}",
            f"enable_upnp={'yes' if 'upnp' in protocols else 'no'}", "secure_mode=yes",
            "ext_perform_stun=yes", f"ext_stun_host={m.HUB}", f"ext_stun_port={STUN_PORT}",
            "upnp_table_name=miniupnpd", "upnp_nat_table_name=miniupnpd", "upnp_forward_chain=forward_miniupnpd",
            "upnp_nat_chain=prerouting_miniupnpd", "upnp_nat_postrouting_chain=postrouting_miniupnpd",
            "uuid=3f1e0c2a-1b2c-4d5e-8f90-a1b2c3d4e5f6", "system_uptime=no",
            "allow 1024-65535 198.18.101.0/24 1024-65535", "deny 0-65535 0.0.0.0/0 0-65535",
        ]
        if max_lifetime:
            lines += [f"min_lifetime={max_lifetime // 2}", f"max_lifetime={max_lifetime}"]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        m.sh(f"nft -f - <<'EOF'\n{self.NFT}\nEOF", ns=self.router)
        # STUN answers must reach the daemon through the router's drop rule.
        m.sh("nft insert rule ip filter input iifname wan ct state established,related accept", ns=self.router)
        refuse = None
        if "pcp" in protocols and "natpmp" not in protocols:
            refuse = 0  # NAT-PMP's version
        elif "natpmp" in protocols and "pcp" not in protocols:
            refuse = 2  # PCP's
        if refuse is not None:
            m.sh(f"nft add rule ip filter input iifname lan udp dport 5351 @th,64,8 {refuse} reject", ns=self.router)
        self.start()

    def start(self):
        self.proc = m.Proc(self.h, "miniupnpd", [MINIUPNPD, "-f", self.conf, "-d"], ns=self.router)
        m.wait_for("miniupnpd to enable port forwarding",
                   lambda: "Port forwarding is now enabled" in self.log() or self.dead(), 20, 0.2)

    def dead(self):
        if not self.proc.alive():
            raise m.Fatal(f"miniupnpd exited:\n{self.proc.tail(30)}")
        return False

    def log(self):
        with open(self.proc.err, errors="replace") as f:
            return f.read()

    def crash(self):
        """The router loses its state: the daemon dies and its rules go."""
        self.proc.stop(signal.SIGKILL)
        m.sh("nft flush chain inet miniupnpd prerouting_miniupnpd; nft flush chain inet miniupnpd forward_miniupnpd",
             ns=self.router)

    def redirects(self):
        """{external UDP port: "address:port"} from the daemon's DNAT rules
        (it matches UDP by the IPv4 header's protocol byte, 0x11)."""
        out = m.sh("nft list chain inet miniupnpd prerouting_miniupnpd", ns=self.router)
        self.last_rules = out
        return {int(p): f"{a}:{q}" for p, a, q in
                re.findall(r"@nh,72,8 0x11 th dport (\d+) dnat ip to ([\d.]+):(\d+)", out)}


def agent_log(a):
    with open(a.proc.err, errors="replace") as f:
        return f.read()


def wait_log(a, pattern, timeout):
    """The first match of pattern in a's log, waiting at most timeout s."""
    def find():
        if not a.proc.alive():
            raise m.Fatal(f"{a.name} exited:\n{a.proc.tail(30)}")
        return re.search(pattern, agent_log(a))
    return m.wait_for(f"{a.name} to log /{pattern}/", find, timeout, 0.2)


def alpha(h, lab, level="info"):
    return m.Agent(h, "alpha", lab, ns="pa", env={"QUORLIN_LOG_LEVEL": level})


def beta(h, lab):
    # tun mode (userspace WireGuard) so that wg shows its peer's endpoint.
    return m.Agent(h, "beta", lab, ns="pb", mode="tun", env={"SL_WG_KERNEL_DISABLED": "true"})


def mapped(a, proto):
    """Waits for a's mapping over proto; its external port."""
    mt = wait_log(a, r"created port mapping: (\d+) -> (\d+) via ([\w-]+) \(external IP: ([^)]*)\)", 30)
    internal, external, via, ip = int(mt.group(1)), int(mt.group(2)), mt.group(3), mt.group(4)
    m.log(f"alpha mapped {internal} -> {ip}:{external} via {via}")
    m.check(internal == WG_PORT and via == proto and ip == ALPHA_WAN, f"unexpected mapping: {mt.group(0)}")
    return external


def expect_direct_over(a, b, ext):
    """a and b connected without TURN, and b's WireGuard sends to a's router
    on the mapped port."""
    pairs = m.wait_connected([a, b], timeout=120)
    m.log(f"paths: { {k: m.path_of(p) for k, p in pairs.items()} }")
    for k, p in pairs.items():
        m.check(not p["relayed"], f"{k} relayed: {p}")
    want = f"{ALPHA_WAN}:{ext}"

    def endpoint():
        out = m.sh("wg show ov0 endpoints", ns="pb")
        return want in out.split()
    m.wait_for(f"beta's WireGuard endpoint for alpha to be {want}", endpoint, 20)
    m.expect_dial_ok(a, b, 256 << 10)
    m.expect_dial_ok(b, a, 256 << 10)


def expect_deleted_on_stop(a, upnpd, ext):
    code = a.proc.stop(signal.SIGTERM, timeout=30)
    m.check(code == 0, f"alpha exited {code} on SIGTERM")
    m.check(f"deleted port mapping for port {WG_PORT}" in agent_log(a), "alpha did not log the deletion")
    m.check(ext not in upnpd.redirects(), f"the mapping survived alpha's stop: {upnpd.redirects()}")


@scenario
def natmap_none(h):
    """No mapper: behind random-port NAT on both sides the pair meets only
    through TURN."""
    lab = sites(h)
    a = alpha(h, lab)
    wait_log(a, r"port forwarding setup: discover gateway: no NAT found", 30)
    b = beta(h, lab)
    pairs = m.wait_connected([a, b], timeout=150)
    for k, p in pairs.items():
        m.check(p["relayed"] and "relay" in m.path_of(p), f"{k} path {m.path_of(p)}, want TURN")
    out = m.sh("wg show ov0 endpoints", ns="pb")
    m.check(ALPHA_WAN not in out, f"beta sends to alpha's router directly: {out}")
    m.expect_dial_ok(a, b, 128 << 10)


@scenario
def natmap_pcp(h):
    """PCP alone: a direct path over the mapped port; a lease the router
    shortens to 20 s is renewed every 10 s and never lapses; a router that
    lost its state is noticed by the epoch check and the mapping comes back;
    alpha's stop deletes it."""
    lab = sites(h)
    upnpd = Miniupnpd(h, {"pcp"}, max_lifetime=20)
    a = alpha(h, lab, level="debug")
    ext = mapped(a, "PCP")
    created = time.time()
    m.check(upnpd.redirects().get(ext) == f"{ALPHA_LAN}:{WG_PORT}", f"router rules: {upnpd.redirects()}\n{upnpd.last_rules}")
    b = beta(h, lab)
    expect_direct_over(a, b, ext)

    # Granted 20 s: renewals at half that, so the rule outlives several leases.
    renew = rf"renewed port mapping: {WG_PORT} -> {ext}"
    m.wait_for("three renewals", lambda: len(re.findall(renew, agent_log(a))) >= 3, 45, 0.5)
    took = time.time() - created
    m.check(took < 40, f"three renewals took {took:.0f} s for a 20 s lease")
    if time.time() - created < 45:
        time.sleep(45 - (time.time() - created))
    m.check(upnpd.redirects().get(ext) == f"{ALPHA_LAN}:{WG_PORT}", "the mapping lapsed despite the renewals")

    upnpd.crash()
    m.check(ext not in upnpd.redirects(), "the router kept its rules")
    upnpd.start()
    m.log("miniupnpd restarted with an empty table")
    mt = wait_log(a, r"PCP server restart detected \(epoch=(\d+)\), recreating port mapping", 80)
    m.log(f"alpha: {mt.group(0)}")
    m.wait_for("the mapping to come back", lambda: upnpd.redirects().get(ext) == f"{ALPHA_LAN}:{WG_PORT}", 20)
    m.expect_dial_ok(b, a, 64 << 10)
    expect_deleted_on_stop(a, upnpd, ext)


@scenario
def natmap_natpmp(h):
    """NAT-PMP alone: a direct path over the mapped port; alpha's stop
    deletes the mapping."""
    lab = sites(h)
    upnpd = Miniupnpd(h, {"natpmp"})
    a = alpha(h, lab)
    ext = mapped(a, "NAT-PMP")
    m.check(upnpd.redirects().get(ext) == f"{ALPHA_LAN}:{WG_PORT}", f"router rules: {upnpd.redirects()}\n{upnpd.last_rules}")
    b = beta(h, lab)
    expect_direct_over(a, b, ext)
    expect_deleted_on_stop(a, upnpd, ext)


@scenario
def natmap_upnp(h):
    """UPnP IGD alone (SSDP on the LAN, SOAP to the router): a direct path
    over the mapped port; alpha's stop deletes the mapping."""
    lab = sites(h)
    upnpd = Miniupnpd(h, {"upnp"})
    a = alpha(h, lab)
    ext = mapped(a, "UPnP")
    m.check(upnpd.redirects().get(ext) == f"{ALPHA_LAN}:{WG_PORT}", f"router rules: {upnpd.redirects()}\n{upnpd.last_rules}")
    b = beta(h, lab)
    expect_direct_over(a, b, ext)
    expect_deleted_on_stop(a, upnpd, ext)


if __name__ == "__main__":
    sys.exit(m.main(SCENARIOS))
