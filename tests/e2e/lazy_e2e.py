#!/usr/bin/env python3
"""End-to-end scenarios of lazy connections: peers that stay idle until traffic,
a remote request or a DNS query wakes them, and go idle again when quiet. They
reuse the harness of mesh_e2e.py (same namespaces, meshlab and agents).

usage: lazy_e2e.py --agent BIN --lab BIN SCENARIO
       lazy_e2e.py --list
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mesh_e2e as m  # noqa: E402
from mesh_e2e import Fail, check, log, sh, wait_for  # noqa: E402

SCENARIOS = {}
LAZY = {"SL_LAZY_CONN": "on"}


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def statuses(a, others):
    """How a sees each of others: name -> conn_status (or "absent")."""
    st = a.status()
    out = {}
    for b in others:
        p = a.peer(b.ip_cached, st)
        out[b.name] = p["conn_status"] if p else "absent"
    return out


def cache_ips(agents):
    for ag in agents:
        ag.ip_cached = ag.ip()


def wait_statuses(agents, want, what, timeout):
    """Until every agent sees every other one with status want."""
    def ok():
        for a in agents:
            seen = statuses(a, [b for b in agents if b is not a])
            bad = {k: v for k, v in seen.items() if v != want}
            if bad:
                raise Fail(f"{a.name} sees {bad}")
        return True
    wait_for(what, ok, timeout, 0.5)


def peer_messages(lab, agent=None):
    sig = lab.api("GET", "/api/state")["signal"]
    if agent is None:
        return sig["peer_messages"]
    return sig["peer_messages_by_sender"].get(agent.status()["local_pub_key"], 0)


def lazy_mesh(h, names, env=None, extra_lab=()):
    lab = m.loopback_lab(h, extra_lab)
    agents = [m.Agent(h, n, lab, env=dict(LAZY, **(env or {}))) for n in names]
    cache_ips(agents)
    # Every agent knows every other one (as a peer of its map) before
    # anything is judged.
    wait_for("every agent to list the others",
             lambda: all(all(v != "absent" for v in statuses(a, [b for b in agents if b is not a]).values())
                         for a in agents), 60, 0.5)
    return lab, agents


@scenario
def lazy_idle_until_dial(h):
    """With SL_LAZY_CONN=on three agents start with every peer Idle and send no
    signal message to each other; a /dial wakes exactly the pair it needs and
    succeeds; a peer whose client version is too old for lazy connections is
    connected at once."""
    lab, agents = lazy_mesh(h, ("alpha", "beta", "gamma"))
    a, b, c = agents
    wait_statuses(agents, "Idle", "every peer Idle", 30)
    time.sleep(8)  # long enough for an eager agent to have sent its offers
    wait_statuses(agents, "Idle", "every peer still Idle", 5)
    sent = peer_messages(lab)
    check(sent == 0, f"idle agents sent {sent} signal messages to peers")
    log("all peers Idle, no offers sent")

    m.expect_dial_ok(a, b, 64 << 10, attempts=3)
    # The tunnel can carry the dial a moment before the recorder says so.
    wait_for("alpha and beta to see each other Connected",
             lambda: statuses(a, [b])["beta"] == "Connected" and statuses(b, [a])["alpha"] == "Connected", 30)
    check(statuses(a, [c])["gamma"] == "Idle" and statuses(c, [a, b]) == {"alpha": "Idle", "beta": "Idle"},
          f"the dial woke more than its pair: alpha {statuses(a, [c])}, gamma {statuses(c, [a, b])}")
    check(peer_messages(lab, c) == 0, "gamma signalled although nobody needed it")
    log("the dial woke alpha<->beta only")

    # gamma's client version is too old for lazy connections: the others
    # open it at once, and their offers wake gamma's side.
    lab.api("POST", "/api/peers/version", {"peer": c.ip_cached, "version": "0.44.9"})
    wait_for("alpha and beta to connect to gamma",
             lambda: statuses(a, [c])["gamma"] == "Connected" and statuses(b, [c])["gamma"] == "Connected", 60, 0.5)
    m.expect_dial_ok(c, a, 64 << 10, attempts=3)


@scenario
def lazy_idle_again(h):
    """With a short inactivity threshold a pair woken by /dial goes back to Idle
    on both sides when quiet (the remote is told to go idle too), and the next
    /dial wakes it again."""
    lab, agents = lazy_mesh(h, ("alpha", "beta"), env={"SL_LAZY_CONN_INACTIVITY_THRESHOLD": "60s"})
    a, b = agents
    wait_statuses(agents, "Idle", "both Idle at start", 30)
    for rnd in (1, 2):
        t0 = time.time()
        m.expect_dial_ok(a, b, 64 << 10, attempts=3)
        wait_statuses(agents, "Connected", f"round {rnd}: both Connected", 30)
        log(f"round {rnd}: woken and Connected in {time.time() - t0:.1f} s")
        t1 = time.time()
        # 60 s of quiet, found by a check that runs once a minute.
        wait_statuses(agents, "Idle", f"round {rnd}: both Idle again", 200)
        quiet = time.time() - t1
        log(f"round {rnd}: both Idle after {quiet:.0f} s of quiet")
        # The bind notes a peer's traffic at most every 5 s.
        check(quiet >= 55, f"went idle after only {quiet:.0f} s, before the 60 s threshold")
    check(m.expect_dial_ok(b, a, 4096, attempts=3), "beta could not wake alpha")


def dig(ns, server, name, timeout):
    """dig's answer addresses and its query time (ms)."""
    out = sh(f"dig +time={timeout} +tries=1 @{server} {name} A", ns=ns, timeout=timeout + 20)
    ips = re.findall(r"^\S+\s+\d+\s+IN\s+A\s+(\S+)$", out, re.M)
    qt = re.search(r"Query time: (\d+) msec", out)
    return ips, int(qt.group(1)) if qt else -1, out


@scenario
def lazy_dns_wakes_peer(h):
    """A name served by two idle peers (a non-authoritative zone): dig through the
    agent's DNS answers only after one of them is Connected, and with the
    addresses of connected peers only."""
    lab = m.tun_pair(h)  # alpha's and beta's sites, the lab on the hub
    m.plain_site(h, "pc", 3)
    a = m.Agent(h, "alpha", lab, ns="pa", mode="tun",
                env=dict(LAZY, SL_DNS_LAZY_WARMUP_TIMEOUT="30s"))
    b = m.Agent(h, "beta", lab, ns="pb", env=LAZY)
    c = m.Agent(h, "gamma", lab, ns="pc", env=LAZY)
    agents = [a, b, c]
    cache_ips(agents)
    wait_statuses(agents, "Idle", "every peer Idle", 60)
    zone = {"ServiceEnable": True, "CustomZones": [{
        "Domain": "lazy.test.", "NonAuthoritative": True,
        "Records": [{"Name": "svc.lazy.test.", "Type": 1, "Class": "IN", "TTL": 60, "RData": ip}
                    for ip in (b.ip_cached, c.ip_cached)] +
                   [{"Name": "one.lazy.test.", "Type": 1, "Class": "IN", "TTL": 60, "RData": b.ip_cached}]}]}
    lab.api("PUT", "/api/dns", zone)
    dns_ip = m.last_usable(a.status()["local_ip"])
    # A name with a single record shows the zone has arrived; its answer
    # wakes nobody.
    wait_for("alpha's DNS to serve the zone", lambda: dig("pa", dns_ip, "one.lazy.test", 3)[0] == [b.ip_cached],
             30, 1)
    wait_statuses(agents, "Idle", "still every peer Idle", 10)

    ips, qtime, out = dig("pa", dns_ip, "svc.lazy.test", 40)
    seen = statuses(a, [b, c])
    log(f"dig svc.lazy.test -> {ips} in {qtime} ms; alpha sees {seen}")
    check(ips, f"no answer for svc.lazy.test:\n{out}")
    up = {ag.ip_cached for ag in (b, c) if seen[ag.name] == "Connected"}
    check(up, f"dig answered while no peer behind the name was connected: {seen}")
    check(set(ips) <= up, f"answer {ips} holds addresses of peers not connected ({seen})")
    check(qtime > 0, f"the answer came without waiting ({qtime} ms)")
    # The woken peer carries traffic.
    woken = b if b.ip_cached in ips else c
    m.expect_dial_ok(a, woken, 64 << 10, attempts=3)


@scenario
def lazy_off_connects_at_once(h):
    """SL_LAZY_CONN=off overrides management's lazy flag: the agents connect at
    once, without any traffic."""
    lab = m.loopback_lab(h)
    lab.api("PUT", "/api/settings", {"lazy_connection_enabled": True})
    env = {"SL_LAZY_CONN": "off"}
    agents = [m.Agent(h, n, lab, env=env) for n in ("alpha", "beta")]
    t0 = time.time()
    m.wait_connected(agents, timeout=90)
    log(f"connected {time.time() - t0:.1f} s after start, no dial")
    check(peer_messages(lab) > 0, "the agents connected without signalling?")
    m.expect_dial_ok(agents[0], agents[1], 64 << 10)

    # Without the switch the same agents follow management and stay idle
    # (both stopped first: an eager one would wake the other).
    for ag in agents:
        ag.proc.stop()
    for ag in agents:
        ag.env = {}
        ag.start()
    cache_ips(agents)
    wait_statuses(agents, "Idle", "both Idle under management's flag", 60)
    m.expect_dial_ok(agents[1], agents[0], 4096, attempts=3)


if __name__ == "__main__":
    sys.exit(m.main(SCENARIOS))
