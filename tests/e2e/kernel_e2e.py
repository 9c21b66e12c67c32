#!/usr/bin/env python3
"""End-to-end scenarios of tun mode with kernel WireGuard, on the harness of
mesh_e2e.py. The kernel_* scenarios need a kernel with the WireGuard module
and run inside the kernel-mode VM (tests/vm/kernel_vm.py); the others run
anywhere the end-to-end suite does.

Agents run in tun mode in their own namespaces, each with a state file; the
kernel firewall backend keeps its rules in the nftables table skylace-ov0 of
the agent's namespace.

usage: kernel_e2e.py --agent BIN --lab BIN SCENARIO
       kernel_e2e.py --list       (scenarios for this machine)
       kernel_e2e.py --list-vm    (scenarios for the VM)
"""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mesh_e2e as m  # noqa: E402

TABLE = "skylace-ov0"
IN_VM = os.environ.get("SL_E2E_IN_VM") == "1"
if IN_VM:
    # Software emulation: everything takes several times longer.
    m.Agent.start_timeout = 300
CONNECT = 300 if IN_VM else 120

SCENARIOS = {}
VM_ONLY = set()


def scenario(vm):
    def reg(fn):
        SCENARIOS[fn.__name__] = fn
        if vm:
            VM_ONLY.add(fn.__name__)
        return fn
    return reg


def table(ns):
    """Our nftables table in ns as nft lists it, or None."""
    out = m.sh(f"nft list table inet {TABLE} 2>&1", ns=ns, check_rc=False)
    return None if ("No such file" in out or out.startswith("Error")) else out


def link_kind(ns):
    out = m.sh("ip -d link show ov0 2>&1", ns=ns, check_rc=False)
    for kind in ("wireguard", "tun"):
        if f" {kind} " in out or out.rstrip().endswith(kind) or f"\n    {kind}" in out:
            return kind
    return out.strip()


def tun_agent(h, name, lab, ns, env=None):
    state = os.path.join(h.dir, f"{name}-state.json")
    return m.Agent(h, name, lab, ns=ns, mode="tun", env=env, extra=["--state-path", state])


def expect_kernel(a, port=51820):
    kind = link_kind(a.ns)
    m.check(kind == "wireguard", f"{a.name}: ov0 is not a kernel WireGuard link: {kind}")
    wg = m.sh("wg show ov0", ns=a.ns)
    m.check(f"listening port: {port or ''}" in wg, f"{a.name}: wg show through the kernel:\n{wg}")
    return wg


def wait_rule_for(a, ip, want=True, extra=""):
    """Until a's table admits traffic from ip (or no longer does)."""
    def ok():
        t = table(a.ns) or ""
        rules = [ln for ln in t.splitlines() if ip in ln and "accept" in ln and extra in ln]
        return bool(rules) == want
    m.wait_for(f"{a.name}'s nftables rules {'for' if want else 'without'} {ip} {extra}".strip(), ok, 120, 1)


def ping(ns, ip, count=3):
    return " 0% packet loss" in m.sh(f"ping -c {count} -W 2 -i 0.3 {ip}", ns=ns, check_rc=False)


def tcp_echo(ns, ip, port=m.ECHO_PORT, timeout=20):
    probe = r"""
import os, socket, sys
try:
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(sys.argv[3]))
    data = os.urandom(200000)
    s.sendall(data); s.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        c = s.recv(65536)
        if not c: break
        got += c
    print("ECHO_OK" if got == data else f"ECHO_BAD {len(got)}")
except OSError as e:
    print(f"ECHO_FAIL {e}")
"""
    return "ECHO_OK" in m.sh(f"{sys.executable} -c '{probe}' {ip} {port} {timeout}", ns=ns, check_rc=False,
                             timeout=timeout + 30)


def sites(h, names):
    m.hub(h)
    for i, n in enumerate(names, 1):
        m.plain_site(h, n, i)


@scenario(vm=True)
def kernel_direct(h):
    """Two agents in kernel mode meet over ICE host candidates on the kernel
    device's port; ping, TCP and dig work through ov0, the firewall table
    holds the peer's rule."""
    sites(h, ["pa", "pb"])
    lab = m.Lab(h)
    a, b = tun_agent(h, "alpha", lab, "pa"), tun_agent(h, "beta", lab, "pb")
    pairs = m.wait_connected([a, b], timeout=CONNECT)
    for k, p in pairs.items():
        m.check(not p["relayed"] and m.path_of(p) in ("host/host", "host/prflx", "prflx/host"),
                f"{k} path {m.path_of(p)}")
    m.log(f"paths: { {k: m.path_of(p) for k, p in pairs.items()} }")
    ia, ib = a.ip(), b.ip()
    for x, other, site in ((a, b, "198.18.2.2"), (b, a, "198.18.1.2")):
        wg = expect_kernel(x)
        m.check(f"endpoint: {site}:51820" in wg, f"{x.name}: WireGuard endpoint is not {other.name}'s host:\n{wg}")
        m.check("latest handshake" in wg, f"{x.name}: no handshake:\n{wg}")
    wait_rule_for(b, ia)
    wait_rule_for(a, ib)
    m.wait_for("a first ping answer through ov0", lambda: ping("pa", ib, 1), 60, 0.5)
    m.check(ping("pa", ib), "ping through the kernel device lost packets")
    m.check(tcp_echo("pa", ib), "TCP to beta's echo service through ov0 failed")
    m.expect_dial_ok(a, b)
    m.expect_dial_ok(b, a)
    # In kernel mode the DNS service listens on the overlay address itself.
    fqdn_b = a.peer(ib)["fqdn"]
    for tcp in ("", "+tcp "):
        out = m.sh(f"dig {tcp}+short +time=5 +tries=2 @{ia} {fqdn_b} A", ns="pa")
        m.check(ib in out.split(), f"dig {tcp}{fqdn_b} @{ia} gave {out!r}, want {ib}")
    out = m.sh(f"dig +time=5 +tries=2 @{ia} nosuchpeer.{fqdn_b.split('.', 1)[1]} A", ns="pa")
    m.check("NXDOMAIN" in out, f"unknown peer name did not give NXDOMAIN:\n{out}")


@scenario(vm=True)
def kernel_relay(h):
    """With ICE switched off, kernel WireGuard reaches its peer through a
    loopback UDP proxy and the lab's relay service."""
    sites(h, ["pa", "pb"])
    lab = m.Lab(h, extra=["-relays", "1", "-relay-host", m.HUB])
    env = {"SL_FORCE_RELAY": "true"}
    a, b = tun_agent(h, "alpha", lab, "pa", env), tun_agent(h, "beta", lab, "pb", env)
    pairs = m.wait_connected([a, b], timeout=CONNECT)
    for k, p in pairs.items():
        m.check(p["relayed"] and m.path_of(p) == "relay", f"{k} not relayed: {p}")
    for x in (a, b):
        wg = expect_kernel(x)
        m.check("endpoint: 127.0.0.1:" in wg, f"{x.name}: WireGuard does not send to a local proxy:\n{wg}")
    routed0 = lab.api("GET", "/api/relay")[0]["routed"]
    m.expect_dial_ok(a, b)
    m.expect_dial_ok(b, a)
    m.check(ping("pa", b.ip()), "ping over the relay lost packets")
    m.check(lab.api("GET", "/api/relay")[0]["routed"] > routed0, "the relay service routed nothing")


@scenario(vm=True)
def kernel_access_rules(h):
    """The mesh's access rules become nftables rules that the kernel
    enforces: a one-way TCP rule admits alpha's /dial to beta's echo port and
    nothing else between them; allowing all again restores both ways."""
    sites(h, ["pa", "pb", "pc"])
    lab = m.Lab(h)
    agents = a, b, c = [tun_agent(h, n, lab, ns) for n, ns in (("alpha", "pa"), ("beta", "pb"), ("gamma", "pc"))]
    m.wait_connected(agents, timeout=CONNECT)
    ia, ib, ic = a.ip(), b.ip(), c.ip()
    wait_rule_for(b, ia)
    lab.api("PUT", "/api/policies", [
        {"id": "ac", "sources": [ia], "destinations": [ic], "protocol": "all", "action": "accept",
         "bidirectional": True},
        {"id": "bc", "sources": [ib], "destinations": [ic], "protocol": "all", "action": "accept",
         "bidirectional": True},
        {"id": "ab", "sources": [ia], "destinations": [ib], "protocol": "tcp", "ports": [str(m.ECHO_PORT)],
         "action": "accept", "bidirectional": False}])
    wait_rule_for(b, ia, extra=f"dport {m.ECHO_PORT}")
    m.wait_for("beta's accept-all rule for alpha to go", lambda: not any(
        ia in ln and "dport" not in ln and "accept" in ln for ln in (table("pb") or "").splitlines()), 120, 1)
    wait_rule_for(a, ib, want=False)
    m.log("beta's table:\n" + (table("pb") or ""))
    m.wait_for("alpha to reach beta's echo port", lambda: tcp_echo("pa", ib, timeout=5), 60, 1)
    m.expect_dial_ok(a, b, 64 << 10, attempts=3)
    m.check(not ping("pa", ib, 2), "alpha's ping passed beta's firewall without a rule")
    m.check(not tcp_echo("pb", ia, timeout=4), "beta reached alpha's echo port without a rule")
    m.check(ping("pa", ic), "alpha cannot ping gamma")
    m.expect_dial_ok(b, c, 64 << 10)
    lab.api("PUT", "/api/policies", [{"id": "all", "sources": ["*"], "destinations": ["*"], "protocol": "all",
                                      "action": "accept", "bidirectional": True}])
    wait_rule_for(a, ib)
    m.wait_for("beta to reach alpha again", lambda: tcp_echo("pb", ia, timeout=5), 60, 1)
    m.expect_dial_ok(b, a, 64 << 10, attempts=5)


@scenario(vm=True)
def kernel_stop_and_crash(h):
    """The interface and the nftables table exist while the agent runs and
    are gone after it stops; after a SIGKILL they stay, and the restarted
    agent replaces them and removes them when it stops. Another program's
    table is never touched."""
    sites(h, ["pa", "pb"])
    m.sh("""set -e
nft add table inet keepme
nft 'add chain inet keepme c { type filter hook input priority 20 ; }'
nft add rule inet keepme c udp dport 4444 counter accept
""", ns="pa")
    keep = m.sh("nft list table inet keepme", ns="pa")
    lab = m.Lab(h)
    a, b = tun_agent(h, "alpha", lab, "pa"), tun_agent(h, "beta", lab, "pb")
    m.wait_connected([a, b], timeout=CONNECT)
    expect_kernel(a)
    wait_rule_for(a, b.ip())
    state = os.path.join(h.dir, "alpha-state.json")
    m.check("nftables_state" in open(state).read(), "the state file does not record the table")

    a.proc.stop(signal.SIGTERM, timeout=60)
    m.check(table("pa") is None, "the table is left after the agent stopped")
    m.check("ov0" not in m.sh("ip link show", ns="pa"), "ov0 is left after the agent stopped")
    m.log("after a stop: no ov0, no table")

    a.start()
    m.wait_connected([a, b], timeout=CONNECT)
    wait_rule_for(a, b.ip())
    a.proc.stop(signal.SIGKILL)
    m.check(table("pa") is not None and link_kind("pa") == "wireguard", "a killed agent leaves ov0 and its table")
    m.sh(f"nft add rule inet {TABLE} allow-in meta l4proto udp accept comment stale-marker", ns="pa")
    m.log("after SIGKILL: ov0 and the table stay (marked stale)")

    a.start()
    m.wait_connected([a, b], timeout=CONNECT)
    # The killed run's link still held 51820 when the new one chose its port,
    # so it took a free one; the stale link was replaced all the same.
    expect_kernel(a, port=None)
    m.check("cleaning up state nftables_state" in open(a.proc.err).read(),
            "the restarted agent did not undo the killed run's record")
    wait_rule_for(a, b.ip())
    m.check("stale-marker" not in (table("pa") or ""), "the restarted agent kept the crashed run's table")
    m.expect_dial_ok(b, a, 64 << 10, attempts=3)
    a.proc.stop(signal.SIGTERM, timeout=60)
    m.check(table("pa") is None, "the table is left after the restarted agent stopped")
    m.check("ov0" not in m.sh("ip link show", ns="pa"), "ov0 is left after the restarted agent stopped")
    m.check("nftables_state" not in open(state).read() or '"nftables_state":null' in open(state).read()
            .replace(" ", ""), "the state record outlived a clean stop")
    m.check(m.sh("nft list table inet keepme", ns="pa") == keep, "another table changed")


@scenario(vm=True)
def kernel_disabled_switch(h):
    """SL_WG_KERNEL_DISABLED=true keeps tun mode on userspace WireGuard even
    where the module is usable; such an agent still reaches a kernel-mode
    peer."""
    sites(h, ["pa", "pb"])
    lab = m.Lab(h)
    a = tun_agent(h, "alpha", lab, "pa", {"SL_WG_KERNEL_DISABLED": "true"})
    b = tun_agent(h, "beta", lab, "pb")
    m.wait_connected([a, b], timeout=CONNECT)
    m.check(link_kind("pa") == "tun", f"alpha's ov0 is {link_kind('pa')}, want a TUN device")
    expect_kernel(b)
    m.check("using userspace bind mode" in open(a.proc.err).read(), "alpha did not log its userspace mode")
    m.expect_dial_ok(a, b, 256 << 10)
    m.expect_dial_ok(b, a, 256 << 10)


@scenario(vm=False)
def tun_without_module(h):
    """Without the WireGuard module tun mode uses userspace WireGuard over a
    TUN device, with the nftables backend for the access rules beside it."""
    sites(h, ["pa", "pb"])
    lab = m.Lab(h)
    a, b = tun_agent(h, "alpha", lab, "pa"), tun_agent(h, "beta", lab, "pb")
    m.wait_connected([a, b], timeout=CONNECT)
    for x in (a, b):
        m.check(link_kind(x.ns) == "tun", f"{x.name}: ov0 is {link_kind(x.ns)}, want a TUN device")
        err = open(x.proc.err).read()
        m.check("using userspace bind mode" in err, f"{x.name} did not log its userspace mode")
        m.check("creating an nftables firewall manager" in err, f"{x.name} did not choose nftables")
    wait_rule_for(b, a.ip())
    m.expect_dial_ok(a, b, 256 << 10)
    m.wait_for("a first ping answer through ov0", lambda: ping("pa", b.ip(), 1), 30, 0.5)
    a.proc.stop(signal.SIGTERM)
    m.check(table("pa") is None, "the table is left after the agent stopped")


if __name__ == "__main__":
    if "--list-vm" in sys.argv:
        print("\n".join(n for n in SCENARIOS if n in VM_ONLY))
        sys.exit(0)
    if "--list" in sys.argv:
        print("\n".join(n for n in SCENARIOS if n not in VM_ONLY))
        sys.exit(0)
    sys.exit(m.main(SCENARIOS))
