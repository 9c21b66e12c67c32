#!/usr/bin/env python3
"""End-to-end scenarios of routes: networks behind routing peers, HA groups,
exit nodes, domain routes and the clean-up of what the agent did to the host.
They reuse the harness of mesh_e2e.py (same namespaces, meshlab and agents).

Topology: the hub (198.18.0.1, meshlab) as in mesh_e2e; the client "pc" and
the routing peers "r1" (and "r2") on links of their own; a LAN host "lan"
behind the routing peers (198.19.1.0/24 to r1, 198.19.2.0/24 to r2) that
holds the routed services on 198.19.10.0/24. The routing peers forward and
masquerade with nftables in their namespaces (the host's part). Every agent
sees its own copies of /etc/iproute2/rt_tables and /etc/resolv.conf and has
its own state file.

usage: routes_e2e.py --agent BIN --lab BIN SCENARIO
       routes_e2e.py --list
"""

import json
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mesh_e2e as m  # noqa: E402
from mesh_e2e import Fail, check, log, sh, wait_for  # noqa: E402

SCENARIOS = {}
ROUTED = "198.19.10.0/24"
SERVICE = "198.19.10.10"
NET_HOST = "198.18.0.100"  # an "internet" host behind the hub
MARK = 0x1BD00  # the control plane's firewall mark (default base)
TABLE = "7120"


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


# The lab's management forwarder in an agent's namespace, with its upstream
# socket marked like the agent's own protected sockets (the agent may only
# speak plain HTTP to loopback, so this forwarder carries its management
# connection).
_MARKED_FORWARD = m._FORWARD.replace(
    "u = socket.create_connection((host, port), timeout=10)",
    "u = socket.socket(); u.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, %d); u.settimeout(10); "
    "u.connect((host, port))" % MARK)
assert _MARKED_FORWARD != m._FORWARD


class Lab(m.Lab):
    def url(self, ns=None):
        if not ns or self.mgmt.startswith("127."):
            return f"http://{self.mgmt}"
        host, port = self.mgmt.rsplit(":", 1)
        if ns not in self.forwarders:
            f = m.Proc(self.h, f"fwd-{ns}", [sys.executable, "-c", _MARKED_FORWARD, port, host, port], ns=ns)
            f.line("FORWARD_READY")
            self.forwarders[ns] = f
        return f"http://127.0.0.1:{port}"


RT_TABLES = "255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n"


class Agent(m.Agent):
    """An agent with its own rt_tables, resolv.conf and state file."""

    def __init__(self, h, name, lab, ns, mode="tun", env=None, extra=(), resolv="nameserver 127.0.0.54\n",
                 serve=False, autostart=True):
        self.rt = os.path.join(h.dir, f"{name}.rt_tables")
        self.resolv = os.path.join(h.dir, f"{name}.resolv.conf")
        self.state = os.path.join(h.dir, f"{name}.state.json")
        with open(self.rt, "w") as f:
            f.write(RT_TABLES)
        with open(self.resolv, "w") as f:
            f.write(resolv)
        extra = list(extra) + ["--state-path", self.state] + (["--serve-routes"] if serve else [])
        env = dict(env or {})
        env.setdefault("QUORLIN_LOG_LEVEL", "debug")
        super().__init__(h, name, lab, ns=ns, mode=mode, env=env, extra=extra, autostart=autostart)

    def argv(self):
        script = ('mount --bind "$1" /etc/iproute2/rt_tables && mount --bind "$2" /etc/resolv.conf && '
                  'shift 2 && exec "$@"')
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", self.rt,
                self.resolv] + super().argv()

    def pub_key(self):
        return self.status()["local_pub_key"]

    def routes(self):
        code, r = self.get("/routes")
        check(code == 200 and isinstance(r, dict), f"{self.name} /routes: {code} {r}")
        return r["networks"]

    def select(self, ids, append=False, deselect=False):
        path = "/routes/deselect" if deselect else "/routes/select"
        url = f"http://{self.ctl}{path}?ids={','.join(ids)}" + ("&append=true" if append else "")
        script = ("import sys, urllib.request as u; r = u.urlopen(u.Request(sys.argv[1], data=b'', method='POST'), "
                  "timeout=20); print(r.read().decode())")
        out = sh(f"{sys.executable} -c \"{script}\" '{url}'", ns=self.ns)
        return json.loads(out)

    def log_text(self):
        out = ""
        for p in self.h.procs:
            if p.name == self.name:
                with open(p.err, errors="replace") as f:
                    out += f.read()
        return out


# ---- small services ---------------------------------------------------------

# TCP: "echo" mode echoes; "whoami" answers the peer's address and closes.
_SERVICE = r"""
import socket, sys, threading
host, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind((host, port)); ls.listen(64)
print("SERVICE_READY=1", flush=True)
def serve(c, a):
    try:
        if mode == "whoami":
            c.sendall(a[0].encode() + b"\n")
        else:
            while True:
                d = c.recv(65536)
                if not d: break
                c.sendall(d)
    except OSError:
        pass
    c.close()
while True:
    c, a = ls.accept()
    threading.Thread(target=serve, args=(c, a), daemon=True).start()
"""

# UDP DNS: answers A queries from a JSON file {name: [ip, ...]} (read on
# every query), NXDOMAIN otherwise.
_DNS = r"""
import json, socket, struct, sys
host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((host, port))
print("DNS_READY=1", flush=True)
while True:
    q, a = s.recvfrom(4096)
    try:
        qid, flags, qd = struct.unpack("!HHH", q[:6])
        i, labels = 12, []
        while q[i]:
            labels.append(q[i + 1:i + 1 + q[i]].decode().lower()); i += 1 + q[i]
        qtype = struct.unpack("!H", q[i + 1:i + 3])[0]
        question = q[12:i + 5]
        name = ".".join(labels)
        with open(path) as f:
            table = json.load(f)
        ips = table.get(name)
        rd = flags & 0x0100
        if ips is None:
            r = struct.pack("!HHHHHH", qid, 0x8003 | rd, 1, 0, 0, 0) + question
        else:
            ans = b""
            if qtype == 1:
                for ip in ips:
                    ans += b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 5, 4) + socket.inet_aton(ip)
            r = struct.pack("!HHHHHH", qid, 0x8400 | 0x80 | rd, 1, len(ans) // 16, 0, 0) + question + ans
        s.sendto(r, a)
    except Exception as e:
        print("bad query:", e, flush=True)
"""

_TCP_PROBE = r"""
import os, socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=15)
if sys.argv[3] == "whoami":
    print("WHOAMI=" + s.recv(100).decode().strip())
else:
    data = os.urandom(100000)
    s.sendall(data); s.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        c = s.recv(65536)
        if not c: break
        got += c
    print("ECHO_OK" if got == data else f"ECHO_BAD {len(got)}")
"""


def service(h, ns, host, port, mode):
    p = m.Proc(h, f"svc-{ns or 'hub'}-{port}", [sys.executable, "-c", _SERVICE, host, str(port), mode], ns=ns)
    p.line("SERVICE_READY")
    return p


def dns_server(h, ns, host, port, table):
    path = os.path.join(h.dir, f"dns-{ns}-{port}.json")
    with open(path, "w") as f:
        json.dump(table, f)
    p = m.Proc(h, f"dns-{ns}-{port}", [sys.executable, "-c", _DNS, host, str(port), path], ns=ns)
    p.line("DNS_READY")
    return path


def set_answers(path, table):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(table, f)
    os.replace(tmp, path)


def probe(ns, host, port, mode="echo"):
    return sh(f"{sys.executable} -c '{_TCP_PROBE}' {host} {port} {mode}", ns=ns, check_rc=False, timeout=40)


def whoami(ns, host, port=7002):
    out = probe(ns, host, port, "whoami")
    mm = re.search(r"WHOAMI=(\S+)", out)
    return mm.group(1) if mm else None


def ping_ok(ns, ip, count=3):
    wait_for(f"a first ping answer from {ip}",
             lambda: " 0% packet loss" in sh(f"ping -c 1 -W 1 {ip}", ns=ns, check_rc=False), 30, 0.2)
    out = sh(f"ping -c {count} -W 2 -i 0.3 {ip}", ns=ns, check_rc=False)
    check(" 0% packet loss" in out, f"ping {ip} from {ns} lost packets:\n{out}")


def rules(ns):
    return sh("ip -4 rule", ns=ns) + sh("ip -6 rule", ns=ns)


def rule_counts(ns):
    v4, v6 = sh("ip -4 rule", ns=ns), sh("ip -6 rule", ns=ns)
    count = lambda text, p: sum(1 for ln in text.splitlines() if ln.startswith(p + ":"))  # noqa: E731
    return {"105v4": count(v4, "105"), "110v4": count(v4, "110"), "105v6": count(v6, "105"),
            "110v6": count(v6, "110")}


def table(ns, family="-4", name=TABLE):
    return sh(f"ip {family} route show table {name}", ns=ns, check_rc=False)


def sysctl(ns, key):
    return sh(f"sysctl -n {key}", ns=ns).strip()


# ---- topology ---------------------------------------------------------------

def routed_lan(h, routers=1, exit_nat=False):
    """The hub, the client site pc, routers r1..rN and the LAN host behind
    them with the routed service addresses on its loopback."""
    m.hub(h)
    m.plain_site(h, "pc", 1)
    h.netns("lan")
    sh(f"""set -e
ip -n lan addr add {SERVICE}/32 dev lo
ip -n lan addr add 198.19.10.11/32 dev lo
ip -n lan addr add 198.19.10.12/32 dev lo
ip -n lan addr add 198.19.10.13/32 dev lo
""")
    for i in range(1, routers + 1):
        r = f"r{i}"
        m.plain_site(h, r, 1 + i)
        sh(f"""set -e
ip link add lan{i} netns {r} type veth peer name up{i} netns lan
ip -n {r} addr add 198.19.{i}.1/24 dev lan{i}; ip -n {r} link set lan{i} up
ip -n lan addr add 198.19.{i}.10/24 dev up{i}; ip -n lan link set up{i} up
ip -n {r} route add {ROUTED} via 198.19.{i}.10
ip netns exec {r} sysctl -qw net.ipv4.ip_forward=1
ip netns exec {r} nft add table ip nat
ip netns exec {r} nft 'add chain ip nat post {{ type nat hook postrouting priority 100 ; }}'
ip netns exec {r} nft add rule ip nat post oifname lan{i} counter masquerade
""")
        if exit_nat:
            sh(f"ip netns exec {r} nft add rule ip nat post oifname eth0 ip saddr 100.64.0.0/10 counter masquerade")
    lab = Lab(h)
    return lab


def route(rid, net_id, network, peer, metric=100, **kw):
    r = {"ID": rid, "NetID": net_id, "Network": network, "Peer": peer, "Metric": metric, "Masquerade": True}
    r.update(kw)
    return r


def domain_route(rid, net_id, domains, peer, keep=False):
    return {"ID": rid, "NetID": net_id, "Domains": domains, "Peer": peer, "Metric": 100, "keepRoute": keep}


def start_routers(h, lab, n):
    rs = [Agent(h, f"r{i}", lab, ns=f"r{i}", serve=True) for i in range(1, n + 1)]
    return rs


# ---- scenarios --------------------------------------------------------------

@scenario
def lan_route(h):
    """A tun-mode client reaches a LAN host behind a routing peer (ping, TCP)
    through table 7120 and the policy rules; removing the route empties the
    table; the same in legacy routing (route in main, exclusion routes for
    the control plane)."""
    lab = routed_lan(h)
    service(h, "lan", "0.0.0.0", 7000, "echo")
    (r1,) = start_routers(h, lab, 1)
    pc = Agent(h, "pc", lab, ns="pc")
    m.wait_connected([pc, r1])
    r1ip = r1.ip()
    lab.api("PUT", "/api/routes", [route("lan-r1", "lan", ROUTED, r1ip)])
    wait_for("the route in table 7120", lambda: f"{ROUTED} dev ov0" in table("pc"), 30)
    check(rule_counts("pc") == {"105v4": 1, "110v4": 1, "105v6": 1, "110v6": 1},
          f"policy rules: {rule_counts('pc')}\n{rules('pc')}")
    check(re.search(r"110:\s+not from all fwmark 0x1bd00 lookup (7120|skylace)", sh("ip -4 rule", ns="pc")),
          f"the 110 rule:\n{rules('pc')}")
    check(ROUTED not in sh("ip -4 route show table main", ns="pc"), "the route went into main")
    ping_ok("pc", SERVICE)
    out = probe("pc", SERVICE, 7000)
    check("ECHO_OK" in out, f"TCP to the LAN host: {out}")
    check("7120\tskylace" in open(pc.rt).read(), "the table is not named in the agent's rt_tables")
    nets = pc.routes()
    check(any(n["id"] == "lan" and n["selected"] and n["active_peer"] == r1.pub_key() for n in nets), f"/routes: {nets}")

    lab.api("PUT", "/api/routes", [])
    wait_for("table 7120 to empty", lambda: table("pc").strip() == "", 30)
    check(" 0% packet loss" not in sh(f"ping -c 1 -W 1 {SERVICE}", ns="pc", check_rc=False),
          "the LAN host is still reachable without a route")

    # Legacy routing: the route goes into main, and the control plane's
    # destinations get exclusion routes through the pre-tunnel next hop.
    pc.proc.stop(signal.SIGKILL)
    lab.api("PUT", "/api/routes", [route("lan-r1", "lan", ROUTED, r1ip)])
    pc.env["SL_USE_LEGACY_ROUTING"] = "true"
    pc.start()
    m.wait_connected([pc, r1])
    wait_for("the route in main", lambda: f"{ROUTED} dev ov0" in sh("ip -4 route show table main", ns="pc"), 30)
    counts = rule_counts("pc")
    check(counts == {"105v4": 0, "110v4": 0, "105v6": 0, "110v6": 0}, f"legacy left policy rules: {counts}")
    ping_ok("pc", SERVICE)
    check("ECHO_OK" in probe("pc", SERVICE, 7000), "TCP to the LAN host in legacy routing")
    r1pub = "198.18.2.2"
    wait_for("an exclusion route for the routing peer's endpoint",
             lambda: f"{r1pub} via 198.18.1.1 dev eth0" in sh("ip -4 route show table main", ns="pc"), 20)

    def mirrored():  # the state manager saves every 10 s
        try:
            st = json.load(open(pc.state))
        except (OSError, ValueError):
            return None
        return st.get("route_state") and r1pub + "/32" in json.dumps(st["route_state"])
    wait_for("route_state to mirror the exclusion", mirrored, 25, 1)
    log(f"legacy exclusion: {[ln for ln in sh('ip -4 route', ns='pc').splitlines() if 'via 198.18.1.1' in ln]}")


@scenario
def netstack_client_lan(h):
    """A netstack agent's /dial reaches an echo service on the LAN host
    through a routing peer; its namespace's rules and tables stay as they
    were."""
    lab = routed_lan(h)
    service(h, "lan", "0.0.0.0", m.ECHO_PORT, "echo")
    (r1,) = start_routers(h, lab, 1)
    # The kernel's own local-table entries (IPv6 link-local addresses come up
    # late) are not the agent's doing.
    routes_all = lambda: "\n".join(ln for ln in sh("ip route show table all", ns="pc").splitlines()  # noqa: E731
                                   if "table local" not in ln and not ln.startswith("fe80::"))
    before = (rules("pc"), routes_all())
    pc = Agent(h, "pc", lab, ns="pc", mode="netstack")
    m.wait_connected([pc, r1])
    lab.api("PUT", "/api/routes", [route("lan-r1", "lan", ROUTED, r1.ip())])

    def dialed():
        d = pc.dial(SERVICE, 256 << 10)
        return d if d.get("ok") and d.get("payload_match") else None
    d = wait_for("/dial to the LAN host", dialed, 40, 1)
    log(f"netstack /dial {SERVICE}: {d.get('round_trip_ms')} ms")
    after = (rules("pc"), routes_all())
    check(before == after, f"netstack mode touched the namespace:\n{before}\n---\n{after}")
    check(open(pc.rt).read() == RT_TABLES, "netstack mode named a routing table")


@scenario
def ha_failover(h):
    """Two routing peers for one prefix: traffic goes through the better
    metric; stopping that peer moves traffic to the other within a bound."""
    lab = routed_lan(h, routers=2)
    service(h, "lan", "0.0.0.0", 7002, "whoami")
    r1, r2 = start_routers(h, lab, 2)
    pc = Agent(h, "pc", lab, ns="pc")
    m.wait_connected([pc, r1, r2])
    k1, k2 = r1.pub_key(), r2.pub_key()
    lab.api("PUT", "/api/routes", [route("lan-r2", "lan", ROUTED, r2.ip(), metric=200),
                                   route("lan-r1", "lan", ROUTED, r1.ip(), metric=100)])
    wait_for("the route", lambda: f"{ROUTED} dev ov0" in table("pc"), 30)
    got = wait_for("traffic through r1", lambda: whoami("pc", SERVICE) == "198.19.1.1" and "r1", 30, 0.5)
    check(got, "not through the better metric")
    net = next(n for n in pc.routes() if n["id"] == "lan")
    check(net["active_peer"] == k1 and sorted(net["peers"]) == sorted([k1, k2]), f"/routes: {net}")

    r1.proc.stop(signal.SIGKILL)
    t0 = time.time()
    log("r1 stopped")
    wait_for("traffic through r2", lambda: whoami("pc", SERVICE) == "198.19.2.1", 90, 1)
    took = time.time() - t0
    log(f"failover to r2 took {took:.1f} s")
    check(re.search(r"New chosen route is lan-r2 with peer \S+ with score [0-9.]+ for network \[" +
                    re.escape(ROUTED) + r"\]", pc.log_text()), "no failover log line")
    check(next(n for n in pc.routes() if n["id"] == "lan")["active_peer"] == k2, "r2 is not the active peer")


@scenario
def exit_node(h):
    """A default route through an exit node (advanced and legacy routing):
    the tunnel and the management connection stay outside it through the
    firewall mark, a later management update still applies, and a persisted
    user selection picks the other exit node after a restart."""
    lab = routed_lan(h, routers=2, exit_nat=True)
    # A host on the "internet" that is none of the mesh's own services
    # (those stay outside the tunnel by design).
    sh(f"ip addr add {NET_HOST}/32 dev lo")
    service(h, None, NET_HOST, 7002, "whoami")
    r1, r2 = start_routers(h, lab, 2)
    ip1, ip2 = r1.ip(), r2.ip()
    pc = Agent(h, "pc", lab, ns="pc")
    ipc = pc.ip()
    # The exit nodes do not reach each other: neither uses the other's exit.
    lab.api("PUT", "/api/policies", [
        {"id": "pc-r1", "sources": [ipc], "destinations": [ip1], "protocol": "all", "action": "accept"},
        {"id": "pc-r2", "sources": [ipc], "destinations": [ip2], "protocol": "all", "action": "accept"}])
    wait_for("r1 and r2 to lose each other", lambda: r1.peer(ip2) is None and r2.peer(ip1) is None, 60)
    m.wait_connected([pc, r1])
    m.wait_connected([pc, r2])
    exits = [route("ex-a", "exit-a", "0.0.0.0/0", ip1), route("ex-a6", "exit-a-v6", "::/0", ip1),
             route("ex-b", "exit-b", "0.0.0.0/0", ip2)]
    lab.api("PUT", "/api/routes", exits)
    wait_for("the default route in table 7120", lambda: "default dev ov0" in table("pc"), 30)
    check("unreachable default" in table("pc", "-6"), f"no IPv6 blackhole:\n{table('pc', '-6')}")
    check("add route ::/0" not in pc.log_text() and "add v6 blackhole" not in pc.log_text(),
          "the IPv6 exit pair collided with the blackhole")
    got = wait_for("internet traffic through exit-a (r1)", lambda: whoami("pc", NET_HOST) == "198.18.2.2", 30, 0.5)
    check(got, "not through r1")
    # The agent's own sockets (signal over TCP, WireGuard and ICE over UDP)
    # carry the control-plane mark, which the 110 rule sends past table 7120.
    mark = f"fwmark:{hex(MARK)}"
    for proto in ("t", "u"):
        lines = [ln for ln in sh(f"ss -{proto}anpe", ns="pc").splitlines() if "quorlin-agent" in ln
                 and ("198.18." in ln or proto == "u") and "127.0.0.1" not in ln]
        check(lines and all(mark in ln for ln in lines), f"unmarked agent sockets ({proto}):\n" + "\n".join(lines))
        log(f"agent sockets ({proto}) carrying the mark: {len(lines)}")
    # The tunnel itself and management still work.
    m.expect_dial_ok(pc, r2, 64 << 10, attempts=3)
    lab.api("PUT", "/api/routes", exits + [route("lan-r2", "lan", ROUTED, ip2)])
    wait_for("a later management update", lambda: f"{ROUTED} dev ov0" in table("pc"), 30)

    sel = pc.select(["exit-b"], append=True)
    log(f"selected exit-b: {sel}")
    wait_for("internet traffic through exit-b (r2)", lambda: whoami("pc", NET_HOST) == "198.18.3.2", 30, 0.5)
    pc.proc.stop(signal.SIGKILL)
    st = json.load(open(pc.state))
    check("exit-b" in st.get("routeselector_state", {}).get("selected_routes", {}), f"not persisted: {st}")
    pc.start()
    m.wait_connected([pc, r2])
    wait_for("the persisted choice after restart", lambda: whoami("pc", NET_HOST) == "198.18.3.2", 45, 1)

    # Legacy routing: the default is split in main, peers' endpoints are
    # excluded through the machine's own next hop.
    pc.proc.stop(signal.SIGKILL)
    pc.env["SL_USE_LEGACY_ROUTING"] = "true"
    pc.start()
    m.wait_connected([pc, r2])
    main = lambda: sh("ip -4 route show table main", ns="pc")  # noqa: E731
    wait_for("the split default", lambda: "0.0.0.0/1 dev ov0" in main() and "128.0.0.0/1 dev ov0" in main(), 30)
    wait_for("internet traffic through exit-b in legacy routing",
             lambda: whoami("pc", NET_HOST) == "198.18.3.2", 45, 1)
    check("198.18.3.2 via 198.18.1.1 dev eth0" in main(), f"no exclusion route for r2's endpoint:\n{main()}")


@scenario
def domain_routes(h):
    """dig for a routed name through the agent's DNS returns the address and
    the /32 appears in table 7120 (DNS interception and the dynamic
    resolver); a changed answer moves the route (kept with KeepRoute);
    stopping the routing peer gives SERVFAIL within the exchange limit."""
    lab = routed_lan(h)
    (r1,) = start_routers(h, lab, 1)
    pc = Agent(h, "pc", lab, ns="pc")
    m.wait_connected([pc, r1])
    ip1 = r1.ip()
    # The routing peer's DNS forwarder (the host's part here): answers for
    # the routed names on r1's overlay address, port 5353.
    answers = dns_server(h, "r1", ip1, 5353, {"app.routed.test": [SERVICE], "keep.routed.test": ["198.19.10.11"]})
    lab.api("PUT", "/api/settings", {"routing_peer_dns_resolution": True})
    lab.api("PUT", "/api/routes", [domain_route("d-app", "app", ["app.routed.test"], ip1),
                                   domain_route("d-keep", "keep", ["keep.routed.test"], ip1, keep=True)])
    dns_ip = m.last_usable(pc.status()["local_ip"])

    def dig(name, extra=""):
        return sh(f"dig +time=3 +tries=1 {extra} @{dns_ip} {name} A", ns="pc", check_rc=False)

    wait_for("app.routed.test through the interceptor",
             lambda: SERVICE in sh(f"dig +short +time=2 +tries=1 @{dns_ip} app.routed.test A", ns="pc",
                                   check_rc=False).split(), 30, 1)
    wait_for("the /32 in table 7120", lambda: f"{SERVICE} dev ov0" in table("pc"), 10)
    ping_ok("pc", SERVICE)

    check("198.19.10.11" in dig("keep.routed.test", "+short"), "keep.routed.test before the change")
    set_answers(answers, {"app.routed.test": ["198.19.10.12"], "keep.routed.test": ["198.19.10.12"]})
    check("198.19.10.12" in dig("app.routed.test", "+short"), "changed answer")
    check("198.19.10.12" in dig("keep.routed.test", "+short"), "changed answer (keep)")
    t = table("pc")
    check("198.19.10.12 dev ov0" in t, f"the new address is not routed:\n{t}")
    check(f"{SERVICE} dev ov0" not in t, f"the old address of app.routed.test is still routed:\n{t}")
    check("198.19.10.11 dev ov0" in t, f"KeepRoute dropped the old address:\n{t}")

    # The dynamic resolver: domain routes without interception resolve
    # through the system resolver (a DNS server in pc's namespace here).
    dns_server(h, "pc", "127.0.0.54", 53, {"dyn.routed.test": ["198.19.10.13"]})
    lab.api("PUT", "/api/settings", {"routing_peer_dns_resolution": False})
    lab.api("PUT", "/api/routes", [domain_route("d-app", "app", ["app.routed.test"], ip1),
                                   domain_route("d-keep", "keep", ["keep.routed.test"], ip1, keep=True),
                                   domain_route("d-dyn", "dyn", ["dyn.routed.test"], ip1)])
    wait_for("the resolved /32 of dyn.routed.test in table 7120", lambda: "198.19.10.13 dev ov0" in table("pc"), 30)
    ping_ok("pc", "198.19.10.13")

    r1.proc.stop(signal.SIGKILL)
    t0 = time.time()
    out = dig("app.routed.test", "+time=12")
    took = time.time() - t0
    log(f"dig after the routing peer stopped: {took:.1f} s")
    check("status: SERVFAIL" in out, f"want SERVFAIL:\n{out}")
    check(took < 10, f"SERVFAIL took {took:.1f} s (limit 8 s)")


@scenario
def crash_cleanup(h):
    """After SIGKILL and restart exactly one copy of each policy rule exists;
    after a clean stop (SIGTERM, the agent's orderly stop) no rule, route,
    rt_tables duplicate or changed kernel parameter remains."""
    lab = routed_lan(h)
    (r1,) = start_routers(h, lab, 1)
    sh("sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.eth0.rp_filter=1 "
       "net.ipv4.conf.all.src_valid_mark=0", ns="pc")
    pc = Agent(h, "pc", lab, ns="pc")
    m.wait_connected([pc, r1])
    lab.api("PUT", "/api/routes", [route("lan-r1", "lan", ROUTED, r1.ip())])
    wait_for("the route in table 7120", lambda: f"{ROUTED} dev ov0" in table("pc"), 30)
    check(sysctl("pc", "net.ipv4.conf.eth0.rp_filter") == "2", "rp_filter not loosened")

    pc.proc.stop(signal.SIGKILL)
    check(rule_counts("pc")["110v4"] == 1, "the killed agent's rules are gone already?")
    pc.start()
    m.wait_connected([pc, r1])
    wait_for("the route again", lambda: f"{ROUTED} dev ov0" in table("pc"), 30)
    counts = rule_counts("pc")
    check(counts == {"105v4": 1, "110v4": 1, "105v6": 1, "110v6": 1}, f"after crash and restart: {counts}")
    check(open(pc.rt).read().count("skylace") == 1, "rt_tables duplicate:\n" + open(pc.rt).read())
    check(sysctl("pc", "net.ipv4.conf.eth0.rp_filter") == "2", "rp_filter not loosened after restart")

    code = pc.proc.stop(signal.SIGTERM, timeout=30)
    log(f"clean stop: exit status {code}")
    counts = rule_counts("pc")
    check(counts == {"105v4": 0, "110v4": 0, "105v6": 0, "110v6": 0}, f"rules left after a clean stop: {counts}")
    check(table("pc").strip() == "" and table("pc", "-6").strip() == "", "routes left in table 7120")
    check(open(pc.rt).read().count("skylace") == 1, "rt_tables duplicate after stop")
    for key, want in (("net.ipv4.conf.all.rp_filter", "1"), ("net.ipv4.conf.eth0.rp_filter", "1"),
                      ("net.ipv4.conf.all.src_valid_mark", "0")):
        check(sysctl("pc", key) == want, f"{key} = {sysctl('pc', key)} after a clean stop, want {want}")
    st = json.load(open(pc.state))
    check(not st.get("routing_sysctl_state"), f"the sysctl record survived a clean stop: {st}")


if __name__ == "__main__":
    sys.exit(m.main(SCENARIOS))
