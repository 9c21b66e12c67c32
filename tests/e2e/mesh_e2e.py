#!/usr/bin/env python3
"""End-to-end scenarios of the whole mesh with real processes: meshlab (management,
signal and relay services), coturn for STUN/TURN, and several quorlin-agents, in
netstack mode on loopback and in tun mode inside network namespaces.

Every scenario runs in fresh PID, network and mount namespaces (the script re-executes
itself under unshare), so it touches nothing of this machine's own network or files, and
every process it started dies with it. Inside, the "internet" is the scenario's root
namespace: meshlab and coturn listen on 198.18.0.1; agents live on veth links in
198.18.0.0/15, behind masquerading routers where a scenario needs NAT.

usage: mesh_e2e.py --agent BIN --lab BIN SCENARIO
       mesh_e2e.py --list
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request
import uuid

HUB = "198.18.0.1"
ECHO_PORT = 9000
_libc = ctypes.CDLL(None, use_errno=True)


class Fail(Exception):
    pass


class Fatal(Fail):
    """A failure no amount of waiting mends (a process exited)."""


def check(cond, msg):
    if not cond:
        raise Fail(msg)


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def _die_with_parent():
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def sh(cmd, ns=None, check_rc=True, timeout=60):
    """Runs a shell command (in namespace ns when given); returns its output."""
    argv = ["bash", "-c", cmd]
    if ns:
        argv = ["ip", "netns", "exec", ns] + argv
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
    if check_rc and p.returncode != 0:
        raise Fail(f"command failed ({p.returncode}): {cmd}\n{p.stdout}")
    return p.stdout


def wait_for(what, fn, timeout, interval=0.3):
    """Polls fn until it returns a true value; bounded by timeout seconds."""
    deadline = time.time() + timeout
    last = None
    while True:
        try:
            v = fn()
            if v:
                return v
        except Fatal:
            raise
        except Fail as e:
            last = e
        if time.time() > deadline:
            raise Fail(f"timed out after {timeout:.0f} s waiting for {what}" + (f" (last: {last})" if last else ""))
        time.sleep(interval)


# A tiny HTTP GET run inside another network namespace (agents' control APIs
# listen on that namespace's loopback).
_FETCH = r"""
import json, sys, urllib.request, urllib.error
try:
    r = urllib.request.urlopen(sys.argv[1], timeout=float(sys.argv[2]))
    print(json.dumps({"code": r.status, "body": r.read().decode()}))
except urllib.error.HTTPError as e:
    print(json.dumps({"code": e.code, "body": e.read().decode()}))
except Exception as e:
    print(json.dumps({"code": 0, "body": str(e)}))
"""


def http_get(url, ns=None, timeout=30):
    """GET url; (status, parsed JSON or text). Status 0: no answer."""
    if ns:
        p = subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", _FETCH, url, str(timeout)],
                           stdout=subprocess.PIPE, text=True, timeout=timeout + 10)
        r = json.loads(p.stdout or '{"code":0,"body":"no output"}')
        code, body = r["code"], r["body"]
    else:
        try:
            resp = urllib.request.urlopen(url, timeout=timeout)
            code, body = resp.status, resp.read().decode()
        except urllib.error.HTTPError as e:
            code, body = e.code, e.read().decode()
        except (OSError, urllib.error.URLError) as e:
            return 0, str(e)
    try:
        return code, json.loads(body)
    except ValueError:
        return code, body


class Proc:
    """A started program whose standard output and error go to files."""

    def __init__(self, h, name, argv, env=None, ns=None):
        self.name = name
        # Each start gets its own files: a restarted program prints anew.
        n = sum(1 for p in h.procs if p.name == name)
        base = name if n == 0 else f"{name}.{n}"
        self.out = os.path.join(h.dir, f"{base}.out")
        self.err = os.path.join(h.dir, f"{base}.log")
        full = (["ip", "netns", "exec", ns] if ns else []) + argv
        e = dict(os.environ)
        e.update(env or {})
        with open(self.out, "ab") as o, open(self.err, "ab") as r:
            self.p = subprocess.Popen(full, stdout=o, stderr=r, env=e, preexec_fn=_die_with_parent)
        h.procs.append(self)

    def line(self, prefix, timeout=30):
        """The value of the first "PREFIX=value" line on standard output."""
        def find():
            with open(self.out) as f:
                for ln in f:
                    if ln.startswith(prefix + "="):
                        return ln.strip().split("=", 1)[1]
            if self.p.poll() is not None:
                raise Fatal(f"{self.name} exited ({self.p.returncode}):\n{self.tail()}")
            return None
        return wait_for(f"{self.name} to print {prefix}", find, timeout, 0.1)

    def lines(self, prefix):
        with open(self.out) as f:
            return [ln.strip().split("=", 1)[1] for ln in f if ln.startswith(prefix + "=")]

    def tail(self, n=15):
        try:
            with open(self.err, errors="replace") as f:
                return "".join(f.readlines()[-n:])
        except OSError:
            return ""

    def alive(self):
        return self.p.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.p.poll() is None:
            self.p.send_signal(sig)
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        return self.p.returncode


# Agents accept plain HTTP management only on loopback, so an agent in a
# namespace reaches the hub's management service through this forwarder on
# its own loopback.
_FORWARD = r"""
import socket, sys, threading
lport, host, port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", lport)); ls.listen(64)
print("FORWARD_READY=1", flush=True)
def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d: break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try: s.shutdown(socket.SHUT_RDWR)
        except OSError: pass
while True:
    c, _ = ls.accept()
    try:
        u = socket.create_connection((host, port), timeout=10)
        u.settimeout(None)
    except OSError:
        c.close(); continue
    for x, y in ((c, u), (u, c)):
        threading.Thread(target=pipe, args=(x, y), daemon=True).start()
"""


class Lab:
    """meshlab: management, signal and relay services."""

    def __init__(self, h, listen=f"{HUB}:0", extra=(), name="lab"):
        self.h = h
        self.name = name
        self.listen = listen
        self.extra = list(extra)
        self.key = str(uuid.uuid4())
        self.keys_file = os.path.join(h.dir, f"{name}-keys.json")
        with open(self.keys_file, "w") as f:
            json.dump([{"key": self.key, "reusable": True, "expires_in": "1h"}], f)
        self.state = os.path.join(h.dir, f"{name}-state.json")
        self.forwarders = {}
        self.start()

    def start(self):
        self.proc = Proc(self.h, self.name, [self.h.lab_bin, "-listen", self.listen, "-admin", "127.0.0.1:0",
                                             "-setup-keys", self.keys_file, "-state", self.state] + self.extra)
        self.mgmt = self.proc.line("MANAGEMENT_ADDR")
        self.admin = self.proc.line("ADMIN_ADDR")
        self.relays = self.proc.lines("RELAY_URL")
        # Restarts keep the address, so agents find the same server again.
        self.listen = self.mgmt

    def url(self, ns=None):
        if not ns or self.mgmt.startswith("127."):
            return f"http://{self.mgmt}"
        host, port = self.mgmt.rsplit(":", 1)
        if ns not in self.forwarders:
            f = Proc(self.h, f"fwd-{ns}", [sys.executable, "-c", _FORWARD, port, host, port], ns=ns)
            f.line("FORWARD_READY")
            self.forwarders[ns] = f
        return f"http://127.0.0.1:{port}"

    def api(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://{self.admin}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            r = urllib.request.urlopen(req, timeout=15)
            code, text = r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            code, text = e.code, e.read().decode()
        check(code == 200, f"admin {method} {path}: {code} {text}")
        return json.loads(text) if text else None

    def add_key(self, reusable):
        key = str(uuid.uuid4())
        self.api("POST", "/api/setup-keys", {"key": key, "name": "e2e", "reusable": reusable, "expires_in": "1h"})
        return key


class Agent:
    start_timeout = 90  # seconds until CONTROL_ADDR; slower machines raise it

    def __init__(self, h, name, lab, ns=None, mode="netstack", env=None, key=None, extra=(), autostart=True):
        self.h, self.name, self.lab, self.ns, self.mode = h, name, lab, ns, mode
        self.env = dict(env or {})
        self.key = key or lab.key
        self.config = os.path.join(h.dir, f"{name}.json")
        self.extra = list(extra)
        if autostart:
            self.start()

    def argv(self):
        key_file = os.path.join(self.h.dir, f"{self.name}.key")
        with open(key_file, "w") as f:
            f.write(self.key + "\n")
        os.chmod(key_file, 0o600)
        return [self.h.agent_bin, "--network-mode", self.mode, "--device-name", self.name,
                "--setup-key-file", key_file, "--management-url", self.lab.url(self.ns),
                "--config-path", self.config] + self.extra

    def start(self, wait=True):
        self.proc = Proc(self.h, self.name, self.argv(), env=self.env, ns=self.ns)
        self.ctl = self.proc.line("CONTROL_ADDR", timeout=self.start_timeout) if wait else None

    def restart(self):
        self.proc.stop()
        self.start()

    def get(self, path, timeout=30):
        return http_get(f"http://{self.ctl}{path}", ns=self.ns, timeout=timeout)

    def status(self):
        code, st = self.get("/status")
        check(code == 200 and isinstance(st, dict), f"{self.name} /status: {code} {st}")
        return st

    def ip(self):
        return self.status()["local_ip"].split("/")[0]

    def peer(self, ip, st=None):
        st = st or self.status()
        return next((p for p in (st.get("peers") or []) if p["ip"] == ip), None)

    def dial(self, ip, size=1 << 20, port=ECHO_PORT):
        code, d = self.get(f"/dial?addr={ip}:{port}&bytes={size}", timeout=120)
        if not isinstance(d, dict):
            d = {"ok": False, "error": str(d)}
        d["http_status"] = code
        return d


def connected(a, b_ip):
    p = a.peer(b_ip)
    return p if p and p["conn_status"] == "Connected" else None


def wait_connected(agents, timeout=90):
    """Until every agent reports every other one Connected; their peer records."""
    ips = {a.name: a.ip() for a in agents}

    def all_connected():
        out = {}
        for a in agents:
            st = a.status()
            for b in agents:
                if b is a:
                    continue
                p = a.peer(ips[b.name], st)
                if not p or p["conn_status"] != "Connected":
                    raise Fail(f"{a.name} sees {b.name} as {p['conn_status'] if p else 'absent'}")
                out[(a.name, b.name)] = p
        return out
    return wait_for("every pair Connected", all_connected, timeout, 0.5)


def path_of(p):
    if p["relayed"] and not p["local_ice_candidate_type"]:
        return "relay"
    return f"{p['local_ice_candidate_type'] or '?'}/{p['remote_ice_candidate_type'] or '?'}"


def expect_dial_ok(a, b, size=1 << 20, attempts=1):
    """A /dial from a to b carries size bytes back unchanged."""
    ip = b.ip()
    d = None
    for _ in range(attempts):
        d = a.dial(ip, size)
        if d.get("ok") and d.get("payload_match"):
            log(f"dial {a.name}->{b.name}: {size} bytes, {d.get('round_trip_ms')} ms, "
                f"{d.get('throughput_mb_per_sec', 0):.1f} MB/s")
            return d
        time.sleep(1)
    raise Fail(f"/dial {a.name}->{b.name} failed: {d}")


# A 64 KiB /dial issued the moment a pair reads Connected must come back
# within this bound: what the status says is what the tunnel can do, with no
# lost first handshake for WireGuard to wait out (its retry comes after 5 s).
FIRST_DIAL_BYTES = 64 << 10
FIRST_DIAL_LIMIT_MS = 500


def first_dial_after_connected(a, b, timeout=90):
    """Polls a and b closely until each reads the other Connected, then dials
    64 KiB at once from the side whose key sorts first: its WireGuard has no
    endpoint yet and waits for the other side's handshake, so this dial needs
    every first packet of both sides. The agent's own round trip (connect
    and echo) must stay within FIRST_DIAL_LIMIT_MS."""
    sa, sb = a.status(), b.status()
    ia, ib = sa["local_ip"].split("/")[0], sb["local_ip"].split("/")[0]
    dialer, other, other_ip = (a, b, ib) if sa["local_pub_key"] < sb["local_pub_key"] else (b, a, ia)
    ips = {a.name: ia, b.name: ib}

    def both():
        for x, y in ((a, b), (b, a)):
            p = x.peer(ips[y.name])
            if not p or p["conn_status"] != "Connected":
                raise Fail(f"{x.name} sees {y.name} as {p['conn_status'] if p else 'absent'}")
        return True
    wait_for(f"{a.name} and {b.name} to read each other Connected", both, timeout, 0.05)
    t0 = time.time()
    d = dialer.dial(other_ip, FIRST_DIAL_BYTES)
    wall = (time.time() - t0) * 1000
    log(f"first dial {dialer.name}->{other.name} right after Connected: {d.get('round_trip_ms')} ms "
        f"(wall {wall:.0f} ms)")
    check(d.get("ok") and d.get("payload_match") and d.get("round_trip_ms", 1e9) <= FIRST_DIAL_LIMIT_MS,
          f"a {FIRST_DIAL_BYTES}-byte /dial {dialer.name}->{other.name} issued right after Connected must "
          f"complete within {FIRST_DIAL_LIMIT_MS} ms (first packets lost?): {d}")
    return d


class Harness:
    def __init__(self, agent_bin, lab_bin):
        self.agent_bin, self.lab_bin = agent_bin, lab_bin
        self.dir = tempfile.mkdtemp(prefix="sl-e2e-")
        self.procs = []
        self.namespaces = []

    def netns(self, name):
        sh(f"ip netns add {name} && ip -n {name} link set lo up")
        self.namespaces.append(name)
        return name

    def close(self, failed):
        for p in reversed(self.procs):
            if p.alive():
                p.stop(timeout=10)
        if failed:
            for p in self.procs:
                log(f"--- {p.name} (exit {p.p.returncode}) last log lines:\n{p.tail(25)}")
        for n in self.namespaces:
            sh(f"ip netns del {n}", check_rc=False)
        if failed and os.environ.get("SL_E2E_KEEP"):
            log(f"logs kept in {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


# ---- topologies ------------------------------------------------------------

def hub(h):
    """The scenario's root namespace as the internet: 198.18.0.1 on a dummy
    link; what it cannot route is swallowed by a sink (as on the real
    internet, nothing answers), never sent anywhere."""
    sh(f"""set -e
ip link set lo up
ip addr add {HUB}/32 dev lo
sysctl -qw net.ipv4.ip_forward=1
""")
    h.netns("sink")
    sh("""set -e
ip link add void type veth peer name drain netns sink
ip addr add 198.18.9.1/24 dev void; ip link set void up; ip -n sink link set drain up
ip neigh add 198.18.9.2 lladdr 02:00:00:00:00:01 dev void
ip route add default via 198.18.9.2
""")


def plain_site(h, name, n):
    """Namespace name on its own link to the hub: 198.18.n.2/24, no NAT."""
    h.netns(name)
    sh(f"""set -e
ip link add h{name} type veth peer name eth0 netns {name}
ip addr add 198.18.{n}.1/24 dev h{name}; ip link set h{name} up
ip -n {name} addr add 198.18.{n}.2/24 dev eth0; ip -n {name} link set eth0 up
ip -n {name} route add default via 198.18.{n}.1
""")
    return f"198.18.{n}.2"


def nat_site(h, name, n):
    """Namespace name (198.18.10n.2) behind router r{name} that masquerades
    to the hub as 198.18.n.2; the router drops unsolicited UDP to itself,
    like a home router."""
    r = h.netns(f"r{name}")
    h.netns(name)
    sh(f"""set -e
ip link add h{name} type veth peer name wan netns {r}
ip addr add 198.18.{n}.1/24 dev h{name}; ip link set h{name} up
ip -n {r} addr add 198.18.{n}.2/24 dev wan; ip -n {r} link set wan up
ip -n {r} route add default via 198.18.{n}.1
ip netns exec {r} sysctl -qw net.ipv4.ip_forward=1
ip link add lan netns {r} type veth peer name eth0 netns {name}
ip -n {r} addr add 198.18.{100 + n}.1/24 dev lan; ip -n {r} link set lan up
ip -n {name} addr add 198.18.{100 + n}.2/24 dev eth0; ip -n {name} link set eth0 up
ip -n {name} route add default via 198.18.{100 + n}.1
ip netns exec {r} nft add table ip nat
ip netns exec {r} nft 'add chain ip nat post {{ type nat hook postrouting priority 100 ; }}'
ip netns exec {r} nft add rule ip nat post oifname wan masquerade
ip netns exec {r} nft add table ip filter
ip netns exec {r} nft 'add chain ip filter input {{ type filter hook input priority 0 ; }}'
ip netns exec {r} nft add rule ip filter input iifname wan meta l4proto udp drop
""")
    return f"198.18.{n}.2"


class Coturn:
    def __init__(self, h, ip=HUB, port=3478, extra=()):
        self.user, self.password, self.port, self.ip = "e2e", uuid.uuid4().hex, port, ip
        conf = os.path.join(h.dir, "turnserver.conf")
        with open(conf, "w") as f:
            f.write(f"listening-ip={ip}\nrelay-ip={ip}\nlistening-port={port}\nmin-port=40000\nmax-port=40200\n"
                    f"lt-cred-mech\nfingerprint\nuser={self.user}:{self.password}\nrealm=e2e.test\n"
                    "no-tls\nno-dtls\nno-cli\nno-rfc5780\nno-software-attribute\nsimple-log\n"
                    f"log-file={h.dir}/turn.log\npidfile={h.dir}/turn.pid\nuserdb={h.dir}/turndb\n" +
                    "".join(f"{x}\n" for x in extra))
        self.proc = Proc(h, "coturn", ["/usr/sbin/turnserver" if os.path.exists("/usr/sbin/turnserver")
                                       else "turnserver", "-c", conf, "--no-stdout-log"])
        wait_for("coturn to listen", lambda: f":{port} " in sh("ss -lun", check_rc=False), 20, 0.2)
        self.pw_file = os.path.join(h.dir, "turn.pw")
        with open(self.pw_file, "w") as f:
            f.write(self.password)

    def lab_args(self, turn=True):
        a = ["-stun", f"stun:{self.ip}:{self.port}"]
        if turn:
            a += ["-turn", f"turn:{self.ip}:{self.port}?transport=udp", "-turn-user", self.user,
                  "-turn-password-file", self.pw_file]
        return a


# ---- scenarios -------------------------------------------------------------

SCENARIOS = {}


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def loopback_lab(h, extra=()):
    sh("ip link set lo up")
    return Lab(h, listen="127.0.0.1:0", extra=extra)


@scenario
def direct_host(h):
    """Three netstack agents on loopback meet over host candidates."""
    lab = loopback_lab(h)
    agents = [Agent(h, n, lab) for n in ("alpha", "beta", "gamma")]
    first_dial_after_connected(agents[0], agents[1])
    pairs = wait_connected(agents)
    for (a, b), p in pairs.items():
        # The remote end may first be learnt from its checks (peer reflexive).
        check(path_of(p) in ("host/host", "host/prflx") and not p["relayed"], f"{a}->{b} path {path_of(p)}")
    for a in agents:
        for b in agents:
            if a is not b:
                expect_dial_ok(a, b, 256 << 10)


@scenario
def relay_service(h):
    """With ICE switched off, peers meet through the lab's relay service."""
    lab = loopback_lab(h, ["-relays", "1"])
    env = {"SL_FORCE_RELAY": "true"}
    a, b = Agent(h, "alpha", lab, env=env), Agent(h, "beta", lab, env=env)
    first_dial_after_connected(a, b)
    pairs = wait_connected([a, b])
    for k, p in pairs.items():
        check(p["relayed"] and path_of(p) == "relay", f"{k} not relayed: {p}")
    routed0 = lab.api("GET", "/api/relay")[0]["routed"]
    expect_dial_ok(a, b)
    expect_dial_ok(b, a)
    check(lab.api("GET", "/api/relay")[0]["routed"] > routed0, "the relay service routed nothing")


@scenario
def relay_service_quic(h):
    """As relay_service, with QUIC as the only relay transport: the lab serves
    QUIC on its relay port with a certificate from a throwaway CA that the
    agents are told to trust."""
    ca = os.path.join(h.dir, "relay-ca.pem")
    lab = loopback_lab(h, ["-relays", "1", "-relay-ca-out", ca])
    env = {"SL_FORCE_RELAY": "true", "SL_RELAY_TRANSPORT": "quic", "SL_RELAY_EXTRA_ROOTS": ca}
    a, b = Agent(h, "alpha", lab, env=env), Agent(h, "beta", lab, env=env)
    first_dial_after_connected(a, b)
    pairs = wait_connected([a, b])
    for k, p in pairs.items():
        check(p["relayed"] and path_of(p) == "relay", f"{k} not relayed: {p}")
    r0 = lab.api("GET", "/api/relay")[0]
    check(r0["quic_sessions"] >= 2, f"the agents did not come over QUIC: {r0}")
    # Large transfers fill full-size segments: each relayed WireGuard packet
    # must fit one QUIC datagram.
    expect_dial_ok(a, b, 256 << 10)
    expect_dial_ok(b, a, 256 << 10)
    r1 = lab.api("GET", "/api/relay")[0]
    check(r1["routed"] > r0["routed"] + 100, f"the relay service routed too little: {r0} -> {r1}")
    check(r1["quic_sessions"] == r0["quic_sessions"], f"the agents reconnected (a fallback?): {r0} -> {r1}")


@scenario
def access_rules(h):
    """A policy without alpha<->beta makes /dial fail for that pair only;
    allowing all again restores it."""
    lab = loopback_lab(h)
    agents = a, b, c = [Agent(h, n, lab) for n in ("alpha", "beta", "gamma")]
    wait_connected(agents)
    ia, ib, ic = a.ip(), b.ip(), c.ip()
    lab.api("PUT", "/api/policies", [
        {"id": "ac", "sources": [ia], "destinations": [ic], "protocol": "all", "action": "accept",
         "bidirectional": True},
        {"id": "bc", "sources": [ib], "destinations": [ic], "protocol": "all", "action": "accept",
         "bidirectional": True}])
    wait_for("alpha and beta to lose each other", lambda: a.peer(ib) is None and b.peer(ia) is None, 60)
    d = a.dial(ib, 4096)
    check(not d.get("ok"), f"alpha reached beta without a policy: {d}")
    expect_dial_ok(a, c, 64 << 10)
    expect_dial_ok(b, c, 64 << 10)
    lab.api("PUT", "/api/policies", [{"id": "all", "sources": ["*"], "destinations": ["*"], "protocol": "all",
                                      "action": "accept", "bidirectional": True}])
    wait_connected(agents)
    expect_dial_ok(a, b, 64 << 10, attempts=5)
    expect_dial_ok(b, a, 64 << 10, attempts=5)


@scenario
def control_plane_restart(h):
    """The management and signal services (one meshlab process) go away:
    tunnels stay up meanwhile; after the restart the agents reconnect, and a
    peer that joins later is reached by both (which needs management and
    signal to work again)."""
    lab = loopback_lab(h)
    a, b = Agent(h, "alpha", lab), Agent(h, "beta", lab)
    wait_connected([a, b])
    lab.proc.stop()
    log("meshlab stopped")
    expect_dial_ok(a, b, 256 << 10)
    time.sleep(3)  # long enough for the agents' streams to notice and back off
    expect_dial_ok(b, a, 256 << 10)
    lab.start()
    log("meshlab started again on " + lab.mgmt)

    def streams():
        st = lab.api("GET", "/api/state")
        return sum(1 for p in st["peers"] if p.get("streams", 0) > 0) >= 2
    wait_for("both agents to open their streams again", streams, 90, 1)
    c = Agent(h, "gamma", lab)
    wait_connected([a, b, c], timeout=120)
    expect_dial_ok(a, c, 64 << 10)
    expect_dial_ok(c, b, 64 << 10)


@scenario
def signal_streams_end(h):
    """The signal service drops every stream: agents come back to it and a
    new peer (offers, answers, candidates all go through signal) connects."""
    lab = loopback_lab(h)
    a, b = Agent(h, "alpha", lab), Agent(h, "beta", lab)
    wait_connected([a, b])
    ended = lab.api("POST", "/api/signal/streams/end", {})
    log(f"signal streams ended: {ended}")
    expect_dial_ok(a, b, 64 << 10)

    def reopened():
        return len(lab.api("GET", "/api/signal/streams")) >= 2
    wait_for("signal streams to reopen", reopened, 60, 1)
    c = Agent(h, "gamma", lab)
    wait_connected([a, b, c], timeout=120)
    expect_dial_ok(c, a, 64 << 10)


@scenario
def home_relay_dies(h):
    """Three relay services; every one the agents use (their homes, and the
    other's home they reach as a foreign server) is stopped: their relay
    managers move to the one left and the relayed tunnel carries traffic
    again."""
    lab = loopback_lab(h, ["-relays", "3"])
    env = {"SL_FORCE_RELAY": "true"}
    a, b = Agent(h, "alpha", lab, env=env), Agent(h, "beta", lab, env=env)
    wait_connected([a, b])
    expect_dial_ok(a, b, 64 << 10)
    relays = lab.api("GET", "/api/relay")
    busy = [r["index"] for r in relays if r["sessions"] > 0]
    check(1 <= len(busy) <= 2, f"unexpected relay use: {relays}")
    for i in busy:
        lab.api("POST", "/api/relay/stop", {"relay": i})
    spare = [r["index"] for r in relays if r["index"] not in busy]
    log(f"stopped relay(s) {busy}; left: {spare}")

    def moved():
        rs = lab.api("GET", "/api/relay")
        return sum(r["sessions"] for r in rs if r["index"] in spare) >= 2
    wait_for("both agents to reach a relay that is left", moved, 90, 1)
    wait_connected([a, b], timeout=90)
    expect_dial_ok(a, b, 256 << 10, attempts=10)
    expect_dial_ok(b, a, 64 << 10, attempts=5)


@scenario
def agent_restart_keeps_identity(h):
    """An agent killed outright comes back with its persisted identity: the
    same key and overlay address, and its peer reaches it again."""
    lab = loopback_lab(h)
    a, b = Agent(h, "alpha", lab), Agent(h, "beta", lab)
    wait_connected([a, b])
    before = b.status()
    b.proc.stop(signal.SIGKILL)
    log("beta killed")
    b.start()
    after = b.status()
    check(after["local_ip"] == before["local_ip"], f"overlay address changed: {before['local_ip']} -> "
          f"{after['local_ip']}")
    check(after["local_pub_key"] == before["local_pub_key"], "public key changed")
    wait_connected([a, b], timeout=120)
    expect_dial_ok(a, b, 256 << 10, attempts=5)
    expect_dial_ok(b, a, 64 << 10)


@scenario
def lossy_link(h):
    """Loss (and delay, where the kernel has netem) on the only link: the
    mesh still forms and /dial still brings every byte back."""
    lab = loopback_lab(h)
    # 5 % of all UDP (WireGuard, ICE checks) is lost, in both directions.
    sh("""set -e
nft add table ip lossy
nft 'add chain ip lossy out { type filter hook output priority 0 ; }'
nft add rule ip lossy out meta l4proto udp numgen random mod 100 '<' 5 counter drop
""")
    netem = sh("tc qdisc add dev lo root netem delay 15ms 5ms 2>&1", check_rc=False)
    log("delay: netem 15±5 ms" if not netem.strip() else f"no delay (this kernel has no netem: {netem.strip()})")
    a, b = Agent(h, "alpha", lab), Agent(h, "beta", lab)
    wait_connected([a, b], timeout=150)
    expect_dial_ok(a, b, 512 << 10, attempts=3)
    expect_dial_ok(b, a, 128 << 10, attempts=3)
    dropped = sh("nft list chain ip lossy out")
    n = int(dropped.split("packets ")[1].split()[0])
    log(f"datagrams dropped on the way: {n}")
    check(n > 0, "the lossy link dropped nothing")


@scenario
def setup_key_used_up(h):
    """A one-off setup key enrols one peer; a second peer with it is refused
    with a clear error and exits; the first goes on working."""
    lab = loopback_lab(h)
    once = lab.add_key(reusable=False)
    a = Agent(h, "alpha", lab, key=once)
    b = Agent(h, "beta", lab)  # a reusable key
    wait_connected([a, b])
    c = Agent(h, "gamma", lab, key=once, extra=["--start-timeout", "20s"], autostart=False)
    c.start(wait=False)
    code = wait_for("the refused agent to exit", lambda: c.proc.p.poll() is not None and (c.proc.p.returncode,),
                    60, 0.5)[0]
    check(code != 0, "an agent with a used-up setup key exited 0")
    err = c.proc.tail(40).lower()
    check("setup key" in err or "permission" in err or "denied" in err, f"unclear refusal:\n{err}")
    check(len(lab.api("GET", "/api/state")["peers"]) == 2, "the used-up key enrolled another peer")
    expect_dial_ok(a, b, 64 << 10)


def tun_pair(h, nat=False, block_direct=False, turn=False):
    hub(h)
    cot = Coturn(h) if (nat or turn) else None
    site = nat_site if nat else plain_site
    site(h, "pa", 1)
    site(h, "pb", 2)
    if block_direct:
        # UDP between the two sites' public addresses never arrives.
        sh("""set -e
nft add table ip filter
nft 'add chain ip filter forward { type filter hook forward priority 0 ; }'
nft add rule ip filter forward iifname hpa oifname hpb meta l4proto udp drop
nft add rule ip filter forward iifname hpb oifname hpa meta l4proto udp drop
""")
    lab = Lab(h, extra=(cot.lab_args(turn=turn) if cot else []))
    return lab


@scenario
def tun_mode(h):
    """Agents in tun mode, each in its own namespace: other programs there
    reach the peer through the overlay interface (ping, a TCP exchange with
    the remote echo service), and dig resolves the peer's name through the
    agent's DNS service."""
    lab = tun_pair(h)
    a = Agent(h, "alpha", lab, ns="pa", mode="tun")
    b = Agent(h, "beta", lab, ns="pb", mode="tun")
    first_dial_after_connected(a, b)
    pairs = wait_connected([a, b])
    log(f"paths: { {k: path_of(p) for k, p in pairs.items()} }")
    sa, sb = a.status(), b.status()
    check(sa["os_routable"] and sb["os_routable"], "tun-mode agents do not report os_routable")
    ia, ib = sa["local_ip"].split("/")[0], sb["local_ip"].split("/")[0]
    out = sh(f"ping -c 3 -W 2 -i 0.3 {ib}", ns="pa")
    check(" 0% packet loss" in out, f"ping through the overlay lost packets:\n{out}")
    # A plain TCP client in the namespace talks to the remote echo service.
    probe = r"""
import os, socket, sys
s = socket.create_connection((sys.argv[1], 9000), timeout=20)
data = os.urandom(200000)
s.sendall(data); s.shutdown(socket.SHUT_WR)
got = b""
while True:
    c = s.recv(65536)
    if not c: break
    got += c
print("ECHO_OK" if got == data else f"ECHO_BAD {len(got)}")
"""
    out = sh(f"{sys.executable} -c '{probe}' {ib}", ns="pa")
    check("ECHO_OK" in out, f"TCP through ov0 to the echo service failed: {out}")
    expect_dial_ok(a, b)
    expect_dial_ok(b, a)
    # The DNS address is the last usable address of the overlay network.
    dns_ip = last_usable(sa["local_ip"])
    fqdn_b = a.peer(ib)["fqdn"]
    out = sh(f"dig +short +time=3 +tries=2 @{dns_ip} {fqdn_b} A", ns="pa")
    check(ib in out.split(), f"dig {fqdn_b} @{dns_ip} in alpha's namespace gave {out!r}, want {ib}")
    out = sh(f"dig +tcp +short +time=3 +tries=2 @{dns_ip} {fqdn_b} A", ns="pa")
    check(ib in out.split(), f"dig +tcp {fqdn_b} @{dns_ip} gave {out!r}, want {ib}")
    out = sh(f"dig +time=3 +tries=2 @{dns_ip} nosuchpeer.{fqdn_b.split('.', 1)[1]} A", ns="pa")
    check("NXDOMAIN" in out, f"unknown peer name did not give NXDOMAIN:\n{out}")
    log(f"dig in alpha's namespace: {fqdn_b} -> {ib}")
    # The agent's address really is on a system interface there.
    check(ia in sh("ip -4 addr show", ns="pa"), "overlay address not on an interface in alpha's namespace")


@scenario
def socks5_and_names(h):
    """A netstack agent's SOCKS5 proxy lets curl (an ordinary program with no
    access to the overlay) fetch from an HTTP server on a tun-mode peer by
    the peer's mesh name, and /dial takes mesh names in both modes."""
    lab = tun_pair(h)
    socks = "127.0.0.1:21080"
    a = Agent(h, "alpha", lab, ns="pa", mode="netstack", env={"SL_SOCKS5_LISTENER_PORT": "21080"},
              extra=["--socks5"])
    b = Agent(h, "beta", lab, ns="pb", mode="tun")
    wait_connected([a, b])
    ib = b.ip()
    fqdn_b = a.peer(ib)["fqdn"]
    www = os.path.join(h.dir, "www")
    os.makedirs(www, exist_ok=True)
    body = os.urandom(48 << 10).hex()
    with open(os.path.join(www, "file.txt"), "w") as f:
        f.write(body)
    srv = Proc(h, "http", [sys.executable, "-m", "http.server", "--bind", ib, "--directory", www, "8080"], ns="pb")
    probe = [sys.executable, "-c", f"import socket; socket.create_connection(('{ib}', 8080), 2)"]
    wait_for("beta's HTTP server",
             lambda: srv.alive() and subprocess.run(["ip", "netns", "exec", "pb"] + probe,
                                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0,
             20, 0.3)
    out = sh(f"curl -sS --max-time 20 --socks5-hostname {socks} http://{fqdn_b}:8080/file.txt", ns="pa",
             check_rc=False)
    check(out == body, f"curl through alpha's SOCKS5 proxy to {fqdn_b} got {out[:200]!r}")
    # Nothing else in alpha's namespace reaches the overlay: without the proxy
    # the same fetch fails.
    direct = sh(f"curl -sS --max-time 3 http://{ib}:8080/file.txt", ns="pa", check_rc=False)
    check(direct != body, "alpha's namespace reached the overlay without the proxy")
    d = a.dial(fqdn_b, 256 << 10)
    check(d.get("ok") and d.get("payload_match"), f"/dial by name {fqdn_b}: {d}")
    # The tun-mode agent's kernel sockets take a mesh name as well.
    ia = a.ip()
    fqdn_a = b.peer(ia)["fqdn"]
    d = b.dial(fqdn_a, 256 << 10)
    check(d.get("ok") and d.get("payload_match"), f"tun-mode /dial by name {fqdn_a}: {d}")
    log(f"curl via SOCKS5 and /dial by name reached {fqdn_b} ({ib}); tun-mode /dial by name reached {fqdn_a} ({ia})")


def last_usable(cidr):
    import ipaddress
    net = ipaddress.ip_network(cidr, strict=False)
    return str(net.broadcast_address - 1)


@scenario
def nat_srflx(h):
    """Both agents behind masquerading routers: host candidates cannot meet,
    STUN (coturn) gives server-reflexive ones that do."""
    lab = tun_pair(h, nat=True)
    a = Agent(h, "alpha", lab, ns="pa")
    b = Agent(h, "beta", lab, ns="pb")
    first_dial_after_connected(a, b, timeout=120)
    pairs = wait_connected([a, b], timeout=120)
    for k, p in pairs.items():
        check(not p["relayed"], f"{k} relayed: {p}")
        check("srflx" in path_of(p) or "prflx" in path_of(p), f"{k} path {path_of(p)}, want server reflexive")
    log(f"paths: { {k: path_of(p) for k, p in pairs.items()} }")
    expect_dial_ok(a, b)
    expect_dial_ok(b, a)


@scenario
def nat_turn(h):
    """Behind NAT with UDP between the sites blocked: only a TURN relay on
    coturn joins them."""
    lab = tun_pair(h, nat=True, block_direct=True, turn=True)
    a = Agent(h, "alpha", lab, ns="pa")
    b = Agent(h, "beta", lab, ns="pb")
    first_dial_after_connected(a, b, timeout=150)
    pairs = wait_connected([a, b], timeout=150)
    types = {k: path_of(p) for k, p in pairs.items()}
    log(f"paths: {types}")
    for k, p in pairs.items():
        check(p["relayed"] and "relay" in path_of(p), f"{k} path {path_of(p)}, want a TURN relay")
    expect_dial_ok(a, b)
    expect_dial_ok(b, a)


@scenario
def relay_service_between_sites(h):
    """Behind NAT with UDP between the sites blocked and no TURN: the relay
    service (on the hub, over WebSocket) carries the tunnel."""
    lab_extra = ["-relays", "1", "-relay-host", HUB]
    hub(h)
    nat_site(h, "pa", 1)
    nat_site(h, "pb", 2)
    sh("""set -e
nft add table ip filter
nft 'add chain ip filter forward { type filter hook forward priority 0 ; }'
nft add rule ip filter forward iifname hpa oifname hpb meta l4proto udp drop
nft add rule ip filter forward iifname hpb oifname hpa meta l4proto udp drop
""")
    lab = Lab(h, extra=lab_extra)
    a = Agent(h, "alpha", lab, ns="pa")
    b = Agent(h, "beta", lab, ns="pb")
    first_dial_after_connected(a, b, timeout=150)
    pairs = wait_connected([a, b], timeout=150)
    for k, p in pairs.items():
        check(p["relayed"] and path_of(p) == "relay", f"{k} path {path_of(p)}, want the relay service")
    expect_dial_ok(a, b)
    expect_dial_ok(b, a)


# Sends UDP datagrams of 1200 bytes to one address at about rate per second
# (bursts of 100), for a bounded time: far more than a stalled relay's
# buffers hold, far less than the agent's device can take.
_FLOOD = r"""
import socket, sys, time
ip, seconds, rate = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setblocking(False)
data, n, start = b"x" * 1200, 0, time.time()
while time.time() < start + seconds:
    for _ in range(100):
        try:
            s.sendto(data, (ip, 9)); n += 1
        except OSError:
            pass
    ahead = n / rate - (time.time() - start)
    if ahead > 0:
        time.sleep(ahead)
print(f"FLOOD_SENT={n}")
"""


def ping_stats(ns, ip, count=40, interval=0.05):
    """(loss percent, average round trip in ms) of a ping run from ns."""
    out = sh(f"ping -n -q -c {count} -i {interval} -W 1 {ip}", ns=ns, check_rc=False, timeout=count * interval + 30)
    loss = re.search(r"([\d.]+)% packet loss", out)
    rtt = re.search(r"= [\d.]+/([\d.]+)/", out)
    check(loss, f"ping from {ns} to {ip} gave no summary:\n{out}")
    return float(loss.group(1)), float(rtt.group(1)) if rtt else float("inf")


@scenario
def stalled_relay_spares_direct_peers(h):
    """Three tun-mode agents: alpha reaches beta directly and gamma only
    through the relay service. When the relay stops reading (its sockets stay
    open) while alpha floods gamma, alpha's pings to beta lose nothing more
    and take no longer, within a generous bound: a relayed path never holds
    up WireGuard's send path."""
    hub(h)
    plain_site(h, "pa", 1)
    plain_site(h, "pb", 2)
    plain_site(h, "pc", 3)
    # UDP between alpha's and gamma's sites never arrives: only the relay joins them.
    sh("""set -e
nft add table ip filter
nft 'add chain ip filter forward { type filter hook forward priority 0 ; }'
nft add rule ip filter forward iifname hpa oifname hpc meta l4proto udp drop
nft add rule ip filter forward iifname hpc oifname hpa meta l4proto udp drop
""")
    lab = Lab(h, extra=["-relays", "1", "-relay-host", HUB])
    a = Agent(h, "alpha", lab, ns="pa", mode="tun")
    b = Agent(h, "beta", lab, ns="pb", mode="tun")
    c = Agent(h, "gamma", lab, ns="pc", mode="tun")
    ib, ic = b.ip(), c.ip()

    def paths():
        pairs = wait_connected([a, b, c], timeout=150)
        check(not pairs[("alpha", "beta")]["relayed"], f"alpha-beta relayed: {pairs[('alpha', 'beta')]}")
        check(path_of(pairs[("alpha", "gamma")]) == "relay", f"alpha-gamma path {path_of(pairs[('alpha', 'gamma')])}")
        return pairs
    wait_for("alpha-beta direct and alpha-gamma relayed", paths, 150, 1)
    out = sh(f"ping -n -c 3 -W 2 -i 0.3 {ic}", ns="pa", check_rc=False)
    check(" 0% packet loss" in out, f"alpha cannot ping gamma through the relay:\n{out}")

    base_loss, base_rtt = ping_stats("pa", ib)
    log(f"alpha->beta before: loss {base_loss}%, avg {base_rtt:.2f} ms")
    check(base_loss <= 5, f"alpha->beta loses {base_loss}% even before the relay stalls")

    routed0 = lab.api("GET", "/api/relay")[0]["routed"]
    lab.api("POST", "/api/relay/faults", {"relay": -1, "stall_reads": True, "health_checks": False})
    flood = Proc(h, "flood", [sys.executable, "-c", _FLOOD, ic, "12", "20000"], ns="pa")
    time.sleep(3)  # the relay's socket and alpha's send buffer fill up
    loss, rtt = ping_stats("pa", ib)
    flood.p.wait(timeout=60)
    sent = flood.line("FLOOD_SENT", timeout=5)
    routed1 = lab.api("GET", "/api/relay")[0]["routed"]
    log(f"alpha->beta while the relay stalls and alpha floods gamma ({sent} datagrams): loss {loss}%, "
        f"avg {rtt:.2f} ms; relay routed {routed1 - routed0} messages meanwhile")
    check(int(sent) > 50000, f"the flood sent only {sent} datagrams")
    check(loss <= base_loss + 10, f"alpha->beta lost {loss}% while the relay stalled (before: {base_loss}%)")
    check(rtt <= base_rtt * 5 + 50, f"alpha->beta took {rtt:.2f} ms on average while the relay stalled "
          f"(before: {base_rtt:.2f} ms)")

    # Once the relay reads again, gamma is reachable again.
    lab.api("POST", "/api/relay/faults", {"relay": -1, "stall_reads": False, "health_checks": True})
    wait_for("alpha to reach gamma again",
             lambda: " 0% packet loss" in sh(f"ping -n -c 2 -W 1 -i 0.3 {ic}", ns="pa", check_rc=False), 90, 1)


# Runs in the attacker's namespace: opens many idle connections to the
# victim's echo port and floods its WireGuard port and DNS address with junk,
# each bounded in count and time.
_ABUSE = r"""
import os, random, socket, sys, threading, time
victim_overlay, victim_udp, dns_ip, conns, seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
end = time.time() + seconds
held, refused = [], 0
def idle_conns():
    global refused
    for i in range(conns):
        if time.time() > end: break
        try:
            s = socket.create_connection((victim_overlay, 9000), timeout=3)
            held.append(s)
        except OSError:
            refused += 1
def wg_junk():
    host, port = victim_udp.rsplit(":", 1)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    n = 0
    while time.time() < end and n < 200000:
        kind = n % 5
        if kind == 0: d = bytes([1, 0, 0, 0]) + os.urandom(144)            # initiation-sized
        elif kind == 1: d = bytes([4, 0, 0, 0]) + os.urandom(random.randint(28, 1400))  # transport, unknown index
        elif kind == 2: d = bytes([0, 1, 0, 8, 0x21, 0x12, 0xa4, 0x42]) + os.urandom(20)  # STUN-looking
        elif kind == 3: d = bytes([3, 0, 0, 0]) + os.urandom(60)            # cookie reply
        else: d = os.urandom(random.randint(1, 200))
        try: u.sendto(d, (host, int(port)))
        except OSError: pass
        n += 1
        if n % 500 == 0: time.sleep(0.01)
def dns_junk():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    n = 0
    while time.time() < end and n < 50000:
        k = n % 3
        if k == 0: d = os.urandom(random.randint(1, 300))
        elif k == 1: d = bytes([n >> 8 & 255, n & 255, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0])  # no question
        else:
            name = b"".join(bytes([len(p)]) + p for p in [os.urandom(6).hex().encode(), b"example"]) + b"\0"
            d = bytes([n >> 8 & 255, n & 255, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0]) + name + b"\0\1\0\1"
        try: u.sendto(d, (dns_ip, 53))
        except OSError: pass
        n += 1
        if n % 200 == 0: time.sleep(0.01)
ts = [threading.Thread(target=f) for f in (idle_conns, wg_junk, dns_junk)]
for t in ts: t.start()
for t in ts: t.join()
print(f"ABUSE_DONE=held {len(held)}, refused {refused}", flush=True)
while time.time() < end: time.sleep(0.2)
"""


def proc_usage(pid):
    """(open descriptors, threads, resident KiB) of a process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = rss = 0
    with open(f"/proc/{pid}/status") as f:
        for ln in f:
            if ln.startswith("Threads:"):
                threads = int(ln.split()[1])
            elif ln.startswith("VmRSS:"):
                rss = int(ln.split()[1])
    return fds, threads, rss


@scenario
def abuse(h):
    """A peer opens thousands of idle connections to another's echo port and
    floods its WireGuard port and DNS address with junk, while a third peer
    keeps dialling it: the victim keeps answering /status, its descriptors,
    threads and memory stay bounded, the third peer's traffic flows and the
    log stays small."""
    hub(h)
    for i, n in enumerate(("pa", "pb", "pc"), 1):
        plain_site(h, n, i)
    lab = Lab(h)
    mallory = Agent(h, "mallory", lab, ns="pa", mode="tun")
    victim = Agent(h, "victim", lab, ns="pb", mode="tun")
    friend = Agent(h, "friend", lab, ns="pc")
    wait_connected([mallory, victim, friend], timeout=120)
    vip = victim.ip()
    expect_dial_ok(friend, victim, 256 << 10)
    pid = victim.proc.p.pid
    base = proc_usage(pid)
    log_before = os.path.getsize(victim.proc.err)
    log(f"victim before: fds={base[0]} threads={base[1]} rss={base[2]} KiB")
    dns_ip = last_usable(victim.status()["local_ip"])
    seconds = 25
    attack = Proc(h, "attack", [sys.executable, "-c", _ABUSE, vip, "198.18.2.2:51820", dns_ip, "3000",
                                str(seconds)], ns="pa")
    peak = list(base)
    dials = 0
    end = time.time() + seconds
    while time.time() < end:
        t0 = time.time()
        code, st = victim.get("/status", timeout=10)
        check(code == 200, f"victim's /status stopped answering under attack: {code} {st}")
        check(time.time() - t0 < 5, f"victim's /status took {time.time() - t0:.1f} s under attack")
        d = friend.dial(vip, 64 << 10)
        check(d.get("ok") and d.get("payload_match"), f"the third peer's dial failed under attack: {d}")
        dials += 1
        u = proc_usage(pid)
        peak = [max(a, b) for a, b in zip(peak, u)]
        check(victim.proc.alive(), "the victim exited")
        time.sleep(0.5)
    attack.line("ABUSE_DONE", timeout=60)
    log(f"attacker: {attack.lines('ABUSE_DONE')}; {dials} dials from the third peer all intact")
    log(f"victim peak: fds={peak[0]} threads={peak[1]} rss={peak[2]} KiB")
    grown = os.path.getsize(victim.proc.err) - log_before
    log(f"victim log grew by {grown} bytes")
    # Bounds: the per-source echo cap (64), the DNS in-flight bound and the
    # handshake limits keep all three far below what 3000 connections and a
    # flood would take unbounded.
    check(peak[0] < base[0] + 200, f"descriptors grew from {base[0]} to {peak[0]}")
    check(peak[1] < base[1] + 100, f"threads grew from {base[1]} to {peak[1]}")
    check(peak[2] < base[2] + 200 * 1024, f"memory grew from {base[2]} to {peak[2]} KiB")
    check(grown < 256 * 1024, f"the victim's log grew by {grown} bytes under attack")
    check(dials >= 10, f"only {dials} dials in {seconds} s")
    attack.stop()
    # Afterwards everything still works both ways.
    expect_dial_ok(friend, victim, 1 << 20)
    expect_dial_ok(victim, mallory, 64 << 10, attempts=3)


def inside(args, scenarios):
    h = Harness(args.agent, args.lab)
    failed = True
    try:
        log(f"scenario {args.scenario}: {scenarios[args.scenario].__doc__.split(chr(10))[0]}")
        summary = scenarios[args.scenario](h)
        failed = False
        log(f"PASS {args.scenario}")
        if isinstance(summary, str):
            print(summary, flush=True)  # benchmarks: the machine-readable line comes last
        return 0
    except Fail as e:
        log(f"FAIL {args.scenario}: {e}")
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        h.close(failed)


PRIVATE_RUN_AND_ETC = """set -e
mount -t tmpfs tmpfs /run
mkdir -p /run/sl-etc/upper /run/sl-etc/work
mount -t overlay overlay -o lowerdir=/etc,upperdir=/run/sl-etc/upper,workdir=/run/sl-etc/work /etc 2>/dev/null || {
  cp -a /etc /run/sl-etc/copy && mount --bind /run/sl-etc/copy /etc; }
set +e
"""


def main(scenarios=None):
    """Runs one scenario of scenarios (default: this file's) in fresh namespaces."""
    scenarios = SCENARIOS if scenarios is None else scenarios
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent")
    ap.add_argument("--lab")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("scenario", nargs="?")
    args = ap.parse_args()
    if args.list:
        print("\n".join(scenarios))
        return 0
    if args.scenario not in scenarios:
        ap.error(f"unknown scenario {args.scenario!r}; --list shows them")
    for b in (args.agent, args.lab):
        if not b or not os.access(b, os.X_OK):
            ap.error(f"not an executable: {b}")
    if os.environ.get("SL_E2E_INSIDE") == "1":
        return inside(args, scenarios)
    # Fresh PID, network and mount namespaces: every process dies with the
    # scenario, and /run (for named namespaces) is private. So is /etc: an
    # overlay (or, where none can be made, a copy) takes every write, since
    # tun-mode agents point the resolver file at themselves.
    priv = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    cmd = ["unshare"] + priv + ["--pid", "--fork", "--kill-child", "--mount-proc", "--net", "--mount",
                                "--propagation", "private", "--", "bash", "-c", PRIVATE_RUN_AND_ETC + 'exec "$@"',
                                "inner", sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
    env = dict(os.environ, SL_E2E_INSIDE="1")
    return subprocess.call(cmd, env=env)


if __name__ == "__main__":
    sys.exit(main())
