#!/usr/bin/env python3
"""End-to-end scenarios of the host's DNS configuration: a tun-mode agent points the
host's resolver at its own DNS service so that ordinary programs (getent) resolve the
mesh's names, and puts the host back when it stops or, after it was killed, when it
starts again. Against the resolver file itself, a real systemd-resolved (Debian's
binary, unpacked, never installed) on a private D-Bus daemon, a NetworkManager
stand-in (python3-dbusmock) and openresolv (unpacked).

Each scenario runs in fresh PID, network and mount namespaces with a private /run and
/etc (see mesh_e2e.py, whose harness this reuses): nothing here touches this machine's
own /etc or D-Bus. The unpacked packages are fetched once, before the namespaces are
made, into a cache in the build tree.

usage: hostdns_e2e.py --agent BIN --lab BIN SCENARIO
       hostdns_e2e.py --list
       hostdns_e2e.py --fetch-debs DIR PACKAGE...
"""

import fcntl
import os
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mesh_e2e as m  # noqa: E402

SCENARIOS = {}
# Debian packages a scenario unpacks (name -> packages).
NEEDS = {}

ZONE = "meshlab.internal"
ORIGINAL = "# resolver file of the e2e host\nnameserver 198.18.0.1\nsearch site.test\noptions ndots:1 rotate\n"
ORIGINAL_MODE = 0o604
# Debian's interpreter: python3-dbusmock and python3-dbus are installed for it.
DEBIAN_PY = "/usr/bin/python3"
BUS_DIR = "/run/sl-test-dbus"
BUS = f"unix:path={BUS_DIR}/system_bus_socket"


def scenario(*debs):
    def reg(fn):
        SCENARIOS[fn.__name__] = fn
        NEEDS[fn.__name__] = list(debs)
        return fn
    return reg


# ---- unpacked packages -------------------------------------------------------

def debs_dir(agent_bin):
    if os.environ.get("SL_TEST_DEBS_DIR"):
        return os.environ["SL_TEST_DEBS_DIR"]
    d = os.path.dirname(os.path.abspath(agent_bin))
    while d != "/" and not os.path.exists(os.path.join(d, "CMakeCache.txt")):
        d = os.path.dirname(d)
    return os.path.join(d if d != "/" else os.path.dirname(os.path.abspath(agent_bin)), "test-debs")


def ensure_debs(cache, packages):
    """Downloads (apt-get download) and unpacks (dpkg -x) each package into
    cache/<package>, once. Runs outside the scenario's namespaces."""
    os.makedirs(cache, exist_ok=True)
    # Tests run in parallel: one fetches, the others wait for it.
    lock = open(os.path.join(cache, ".lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    for p in packages:
        root = os.path.join(cache, p)
        if os.path.exists(os.path.join(root, ".unpacked")):
            continue
        dl = os.path.join(cache, "dl")
        os.makedirs(dl, exist_ok=True)
        get = ["apt-get", "download", "-o", "APT::Sandbox::User=root", p]
        if subprocess.run(get, cwd=dl, stdout=subprocess.DEVNULL).returncode != 0:
            # Package lists too old for the mirror: refresh them once.
            subprocess.run(["apt-get", "update", "-qq"], check=True)
            subprocess.run(get, cwd=dl, check=True, stdout=subprocess.DEVNULL)
        deb = sorted(f for f in os.listdir(dl) if f.startswith(p + "_") and f.endswith(".deb"))[-1]
        subprocess.run(["rm", "-rf", root], check=True)
        subprocess.run(["dpkg", "-x", os.path.join(dl, deb), root], check=True)
        if p == "openresolv":
            # Its scripts name their own folder; point them at the unpacked one.
            for f in ("sbin/resolvconf", "lib/resolvconf/libc"):
                path = os.path.join(root, f)
                with open(path) as fh:
                    text = fh.read()
                text = text.replace("LIBEXECDIR=/lib/resolvconf", f"LIBEXECDIR={root}/lib/resolvconf")
                with open(path, "w") as fh:
                    fh.write(text)
        open(os.path.join(root, ".unpacked"), "w").close()


# ---- helpers -----------------------------------------------------------------

def read(path):
    with open(path) as f:
        return f.read()


def write_in_place(path, text, mode=None):
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def agent_log(a):
    with open(a.proc.err, errors="replace") as f:
        return f.read()


def wait_log(a, text, timeout=60):
    return m.wait_for(f"{a.name} to log {text!r}", lambda: text in agent_log(a) or (
        not a.proc.alive() and (_ for _ in ()).throw(m.Fatal(f"{a.name} exited:\n{a.proc.tail(30)}")))
        , timeout, 0.2)


def nameservers(text):
    return [ln.split()[1] for ln in text.splitlines() if ln.startswith("nameserver ") and len(ln.split()) == 2]


def search_of(text):
    lines = [ln.split()[1:] for ln in text.splitlines() if ln.startswith("search ")]
    return lines[-1] if lines else []


def sites(h):
    """Hub with meshlab; beta (netstack mode, so it leaves the host's DNS
    alone) in pb; pa waits for alpha, the tun-mode agent under test."""
    m.hub(h)
    m.plain_site(h, "pa", 1)
    m.plain_site(h, "pb", 2)
    lab = m.Lab(h)
    beta = m.Agent(h, "beta", lab, ns="pb")
    return lab, beta


def alpha_agent(h, lab, env=None):
    state_dir = os.path.join(h.dir, "alpha-state")
    os.makedirs(state_dir, exist_ok=True)
    e = {"SL_STATE_DIR": state_dir, "QUORLIN_LOG_LEVEL": "debug"}
    e.update(env or {})
    return m.Agent(h, "alpha", lab, ns="pa", mode="tun", env=e,
                   extra=["--state-path", os.path.join(state_dir, "state.json")])


def getent(name, ns="pa"):
    out = m.sh(f"getent hosts {name}", ns=ns, check_rc=False)
    return out.split()[0] if out.strip() else None


def stop_clean(a, timeout=40):
    t0 = time.time()
    code = a.proc.stop(signal.SIGTERM, timeout=timeout)
    m.check(code == 0, f"{a.name} exited {code} after SIGTERM:\n{a.proc.tail(30)}")
    m.log(f"{a.name} stopped in order in {time.time() - t0:.1f} s")
    log = agent_log(a)
    m.check("stopped Skylace Engine" in log, f"{a.name}: the engine's stop sequence did not run:\n{a.proc.tail(30)}")


# ---- scenarios ---------------------------------------------------------------

@scenario()
def host_dns_resolver_file(h):
    """The resolver file: getent resolves a peer through the agent, a foreign
    rewrite is repaired, SIGTERM restores the file byte for byte and mode for
    mode, and after SIGKILL the next start cleans up."""
    write_in_place("/etc/resolv.conf", ORIGINAL, ORIGINAL_MODE)
    write_in_place("/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\n")
    lab, beta = sites(h)
    alpha = alpha_agent(h, lab)
    wait_log(alpha, "System DNS manager discovered: file (no manager matched (resolved=false, nss-resolve=false, "
                    "stub=false))")
    dns_ip = m.last_usable(alpha.status()["local_ip"])
    m.wait_for("the generated resolver file", lambda: nameservers(read("/etc/resolv.conf")) == [dns_ip], 30)
    text = read("/etc/resolv.conf")
    m.check(text.startswith("# Generated by Skylace\n"), f"no header:\n{text}")
    m.check(search_of(text) == [ZONE, "site.test"], f"search list: {text}")
    m.check("options ndots:1\n" in text and "rotate" not in text, f"options line: {text}")
    m.check(mode_of("/etc/resolv.conf") == ORIGINAL_MODE, f"mode {oct(mode_of('/etc/resolv.conf'))}")
    m.check(read("/etc/resolv.conf.original.skylace") == ORIGINAL, "backup differs from the original")

    ib = beta.ip()
    got = m.wait_for("getent to resolve beta", lambda: getent(f"beta.{ZONE}"), 20)
    m.check(got == ib, f"getent hosts beta.{ZONE} gave {got}, want {ib}")
    short = getent("beta")
    m.log(f"getent: beta.{ZONE} -> {got}; beta (search list) -> {short}")
    m.check(short == ib, f"the search list did not complete beta: {short}")

    # Another program puts its own server in; the agent puts its own back on
    # top, keeping the other's search domain after its own.
    write_in_place("/etc/resolv.conf", "nameserver 198.18.0.9\nsearch foreign.test\n")
    m.wait_for("the repair", lambda: nameservers(read("/etc/resolv.conf")) == [dns_ip], 10, 0.1)
    text = read("/etc/resolv.conf")
    m.check(search_of(text) == [ZONE, "foreign.test"], f"repaired search list: {text}")
    m.check(getent(f"beta.{ZONE}") == ib, "getent after the repair")

    stop_clean(alpha)
    m.check(read("/etc/resolv.conf") == ORIGINAL, f"not restored byte for byte:\n{read('/etc/resolv.conf')}")
    m.check(mode_of("/etc/resolv.conf") == ORIGINAL_MODE, f"mode after stop {oct(mode_of('/etc/resolv.conf'))}")
    m.check(not os.path.exists("/etc/resolv.conf.original.skylace"), "backup left behind")

    # Killed: the generated file stays; the next start undoes it first.
    alpha.start()
    m.wait_for("the generated resolver file", lambda: nameservers(read("/etc/resolv.conf")) == [dns_ip], 30)
    alpha.proc.stop(signal.SIGKILL)
    m.check(nameservers(read("/etc/resolv.conf")) == [dns_ip], "the killed agent's file is gone already?")
    alpha.start()
    wait_log(alpha, "cleaning up state dns_state")
    m.wait_for("the generated resolver file", lambda: nameservers(read("/etc/resolv.conf")) == [dns_ip], 30)
    m.check(read("/etc/resolv.conf.original.skylace") == ORIGINAL,
            f"the backup is not the true original:\n{read('/etc/resolv.conf.original.skylace')}")
    m.check(m.wait_for("getent after the restart", lambda: getent(f"beta.{ZONE}"), 20) == ib, "getent after restart")
    stop_clean(alpha)
    m.check(read("/etc/resolv.conf") == ORIGINAL, f"not restored after the restart:\n{read('/etc/resolv.conf')}")
    m.check(mode_of("/etc/resolv.conf") == ORIGINAL_MODE, "mode after the restart")


def start_bus(h, ns="pa"):
    """A private system bus: dbus-daemon with a system-bus configuration."""
    os.makedirs(BUS_DIR, exist_ok=True)
    conf = os.path.join(h.dir, "system-bus.conf")
    with open(conf, "w") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>{BUS}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
""")
    bus = m.Proc(h, "dbus", ["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={conf}"], ns=ns)
    m.wait_for("the private bus", lambda: os.path.exists(f"{BUS_DIR}/system_bus_socket"), 10, 0.1)
    return bus


def resolved_env(cache):
    root = os.path.join(cache, "systemd-resolved")
    libs = os.path.join(cache, "libsystemd-shared", "usr/lib/x86_64-linux-gnu/systemd")
    return root, {"DBUS_SYSTEM_BUS_ADDRESS": BUS, "LD_LIBRARY_PATH": libs, "SYSTEMD_LOG_LEVEL": "debug",
                  "SYSTEMD_LOG_TARGET": "console"}


@scenario("systemd-resolved", "libsystemd-shared")
def host_dns_systemd_resolved(h):
    """A real systemd-resolved on a private bus: the overlay link gets the
    agent's DNS server and routing domain, getent resolves a peer through
    the 127.0.0.53 stub, and the link is reverted on stop."""
    root, env = resolved_env(h.debs)
    # resolved drops to its own user.
    with open("/etc/passwd", "a") as f:
        f.write("systemd-resolve:x:990:990:systemd Resolver:/:/usr/sbin/nologin\n")
    with open("/etc/group", "a") as f:
        f.write("systemd-resolve:x:990:\n")
    write_in_place("/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\n")
    write_in_place("/etc/resolv.conf", "nameserver 127.0.0.53\noptions edns0 trust-ad\n", 0o644)
    lab, beta = sites(h)
    start_bus(h)
    os.makedirs("/run/systemd", exist_ok=True)  # the private /run starts empty
    resolved = m.Proc(h, "resolved", [os.path.join(root, "lib/systemd/systemd-resolved")], env=env, ns="pa")
    resolvectl = f"{os.path.join(root, 'usr/bin/resolvectl')}"
    renv = " ".join(f"{k}={v}" for k, v in env.items() if k != "SYSTEMD_LOG_LEVEL")

    def ctl(args):
        return m.sh(f"env {renv} {resolvectl} {args}", ns="pa", check_rc=False)
    m.wait_for("systemd-resolved on the bus", lambda: resolved.alive() and "Global" in ctl("status"), 20, 0.2)

    alpha = alpha_agent(h, lab, {"DBUS_SYSTEM_BUS_ADDRESS": BUS})
    wait_log(alpha, "System DNS manager discovered: systemd (systemd-resolved active (nss-resolve=false, stub=true))")
    dns_ip = m.last_usable(alpha.status()["local_ip"])
    m.wait_for("resolved to list our server on ov0", lambda: dns_ip in ctl("dns ov0"), 30)
    dom = ctl("domain ov0")
    m.log(f"resolvectl dns ov0: {ctl('dns ov0').strip()}; domain ov0: {dom.strip()}")
    m.check(ZONE in dom, f"routing domain missing on ov0: {dom}")
    ib = beta.ip()
    got = m.wait_for("getent through the stub", lambda: getent(f"beta.{ZONE}"), 20)
    m.check(got == ib, f"getent hosts beta.{ZONE} through 127.0.0.53 gave {got}, want {ib}")
    m.log(f"getent via 127.0.0.53: beta.{ZONE} -> {got}")

    stop_clean(alpha)
    log = agent_log(alpha)
    m.check("reverting link settings and flushing cache" in log, "no revert logged")
    m.check("unable to revert link configuration" not in log, "the revert failed")
    with open(resolved.err, errors="replace") as f:
        rlog = f.read()
    m.check("member=Revert" in rlog, "systemd-resolved never got the Revert call")
    m.check(dns_ip not in ctl("dns"), f"our server is still configured:\n{ctl('dns')}")
    m.check(read("/etc/resolv.conf") == "nameserver 127.0.0.53\noptions edns0 trust-ad\n", "resolver file touched")


NM_SETUP = r"""
import dbus, sys
bus = dbus.SystemBus()
nm = bus.get_object("org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager")
mock = dbus.Interface(nm, "org.freedesktop.DBus.Mock")
mock.AddObject("/org/freedesktop/NetworkManager/DnsManager", "org.freedesktop.NetworkManager.DnsManager",
               {"Mode": "dnsmasq", "RcManager": "file"}, [])
dev = mock.AddEthernetDevice("overlay", "ov0", 100)
eth = mock.AddEthernetDevice("wired", "eth0", 100)
d = dbus.Interface(bus.get_object("org.freedesktop.NetworkManager", dev), "org.freedesktop.DBus.Mock")
d.AddMethod("org.freedesktop.NetworkManager.Device", "GetAppliedConnection", "u", "a{sa{sv}}t",
            "ret = (self.applied, dbus.UInt64(self.version))")
d.AddMethod("org.freedesktop.NetworkManager.Device", "Reapply", "a{sa{sv}}tu", "",
            "self.applied = args[0]; self.version = self.version + 1")
d.AddMethod("org.freedesktop.NetworkManager.Device", "Delete", "", "", "")
# What the device carries before the agent: its own address and a server.
d.AddMethod("com.example.Setup", "Init", "", "",
            "self.version = 7; self.applied = {'connection': {'id': 'overlay', 'type': 'tun'}, "
            "'ipv4': {'method': 'manual', 'addresses': dbus.Array([dbus.Array([dbus.UInt32(1), dbus.UInt32(16), "
            "dbus.UInt32(0)], signature='u')], signature='au'), 'dns': dbus.Array([dbus.UInt32(0x0a0a0a0a)], "
            "signature='u'), 'dns-priority': dbus.Int32(100)}, 'ipv6': {'method': 'ignore', 'dns-search': "
            "dbus.Array(['v6.test'], signature='s')}}")
dbus.Interface(bus.get_object("org.freedesktop.NetworkManager", dev), "com.example.Setup").Init()
print(dev)
"""

NM_CALLS = r"""
import dbus, json, sys
bus = dbus.SystemBus()
d = dbus.Interface(bus.get_object("org.freedesktop.NetworkManager", sys.argv[1]), "org.freedesktop.DBus.Mock")
def plain(v):
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, dbus.Boolean):
        return bool(v)
    return int(v)
print(json.dumps([[str(c[1]), plain(c[2])] for c in d.GetCalls()]))
"""


@scenario()
def host_dns_networkmanager(h):
    """NetworkManager (python3-dbusmock's template) of a supported version:
    the overlay device's applied connection gets our server, priority and
    search list through Reapply, and the settings found before are reapplied
    on stop; the device is never deleted. A version outside the supported
    ranges is rejected and the resolver file is used."""
    import json
    write_in_place("/etc/resolv.conf", "# Generated by NetworkManager\nnameserver 198.18.0.1\n", 0o644)
    write_in_place("/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\n")
    lab, beta = sites(h)
    start_bus(h)
    env = {"DBUS_SYSTEM_BUS_ADDRESS": BUS}
    m.Proc(h, "nm-mock", [DEBIAN_PY, "-m", "dbusmock", "--system", "--template", "networkmanager",
                          "--parameters", '{"Version": "1.44.2"}'], env=env, ns="pa")

    def py(code, *args):
        p = subprocess.run(["ip", "netns", "exec", "pa", DEBIAN_PY, "-c", code] + list(args),
                           env=dict(os.environ, **env), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=30)
        m.check(p.returncode == 0, f"python on the bus failed:\n{p.stdout}")
        return p.stdout.strip()

    dev = m.wait_for("the NetworkManager stand-in", lambda: py_try(py, NM_SETUP), 20, 0.3)
    alpha = alpha_agent(h, lab, env)
    wait_log(alpha, "System DNS manager discovered: networkManager (NetworkManager header + supported version on dbus)")

    def reapplies():
        return [c for c in json.loads(py(NM_CALLS, dev)) if c[0] == "Reapply"]
    first = m.wait_for("a Reapply", reapplies, 30)[0][1]
    dns_ip = m.last_usable(alpha.status()["local_ip"])
    settings, version = first[0], first[1]
    want_dns = int.from_bytes(bytes(int(x) for x in dns_ip.split(".")), "little")
    m.check(settings["ipv4"].get("dns") == [want_dns], f"ipv4 dns: {settings['ipv4']}")
    # Search domains as they are, then match-only ones (the reverse zone)
    # behind "~."; with a match domain the priority is 0 (50 without).
    search = settings["ipv4"].get("dns-search") or []
    m.check(search and search[0] == ZONE + "." and all(d.startswith("~.") for d in search[1:]),
            f"ipv4 dns-search: {settings['ipv4']}")
    want_prio = 0 if len(search) > 1 else 50
    m.check(settings["ipv4"].get("dns-priority") == want_prio, f"dns-priority: {settings['ipv4']}")
    m.check("addresses" not in settings["ipv4"], "addresses were handed back")
    m.check("dns-search" not in settings["ipv6"], f"the other family keeps no DNS settings: {settings['ipv6']}")
    m.check(settings["connection"]["id"] == "overlay" and version == 7, f"settings or version id: {first}")

    stop_clean(alpha)
    calls = json.loads(py(NM_CALLS, dev))
    m.check(not any(c[0] == "Delete" for c in calls), "the device was deleted")
    last = [c for c in calls if c[0] == "Reapply"][-1][1]
    orig = last[0]
    m.check(orig["ipv4"].get("dns") == [0x0a0a0a0a] and orig["ipv4"].get("dns-priority") == 100 and
            orig["ipv6"].get("dns-search") == ["v6.test"] and "addresses" in orig["ipv4"],
            f"the settings found before were not reapplied: {orig}")
    m.log(f"Reapply calls: {sum(1 for c in calls if c[0] == 'Reapply')}; restored {orig['ipv4']}")

    # A version outside the supported ranges: rejected, the file is used.
    py("import dbus; bus = dbus.SystemBus(); dbus.Interface(bus.get_object('org.freedesktop.NetworkManager', "
       "'/org/freedesktop/NetworkManager'), 'org.freedesktop.DBus.Mock').SetProperty("
       "'/org/freedesktop/NetworkManager', 'org.freedesktop.NetworkManager', 'Version', '1.30.0')")
    alpha.start()
    wait_log(alpha, "System DNS manager discovered: file (no manager matched (resolved=false, nss-resolve=false, "
                    "stub=false); rejected: NetworkManager header (no dbus or unsupported version))")
    m.wait_for("the generated resolver file", lambda: nameservers(read("/etc/resolv.conf")) == [dns_ip], 30)
    stop_clean(alpha)
    m.check(read("/etc/resolv.conf") == "# Generated by NetworkManager\nnameserver 198.18.0.1\n", "file not restored")


def py_try(py, code):
    try:
        return py(code)
    except m.Fail:
        return None


@scenario("openresolv")
def host_dns_openresolv(h):
    """openresolv (unpacked) owns the resolver file: the agent hands it the
    overlay's configuration exclusively, getent resolves a peer, and on stop
    the interface's configuration is deleted again."""
    root = os.path.join(h.debs, "openresolv")
    original = "# Generated by resolvconf\nnameserver 198.18.0.1\nsearch site.test\n"
    write_in_place("/etc/resolv.conf", original, 0o644)
    write_in_place("/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\n")
    write_in_place("/etc/resolvconf.conf",
                   f"resolv_conf=/etc/resolv.conf\nlist_resolv=\"{root}/sbin/resolvconf -l\"\n")
    path = f"{root}/sbin:{os.environ.get('PATH', '/usr/sbin:/usr/bin:/sbin:/bin')}"
    lab, beta = sites(h)
    alpha = alpha_agent(h, lab, {"PATH": path})
    wait_log(alpha, "System DNS manager discovered: resolvconf (resolvconf header detected)")
    wait_log(alpha, "detected resolvconf type: openresolv")
    dns_ip = m.last_usable(alpha.status()["local_ip"])
    m.wait_for("openresolv to write our server", lambda: nameservers(read("/etc/resolv.conf")) == [dns_ip], 30)
    text = read("/etc/resolv.conf")
    m.log(f"resolver file by openresolv:\n{text}")
    m.check(ZONE in search_of(text), f"search list: {text}")
    ib = beta.ip()
    got = m.wait_for("getent to resolve beta", lambda: getent(f"beta.{ZONE}"), 20)
    m.check(got == ib, f"getent gave {got}, want {ib}")
    stop_clean(alpha)
    m.check(not os.path.exists("/run/resolvconf/interfaces/ov0") and
            dns_ip not in read("/etc/resolv.conf"), f"ov0's configuration is still there:\n{read('/etc/resolv.conf')}")


def main():
    # hostdns_e2e.py --fetch-debs DIR PACKAGE...: only fetch and unpack (for
    # the unit tests that run Debian's daemons).
    if len(sys.argv) > 2 and sys.argv[1] == "--fetch-debs":
        ensure_debs(sys.argv[2], sys.argv[3:])
        return 0
    # Fetch what the scenario unpacks before the namespaces are made.
    if "--list" not in sys.argv and os.environ.get("SL_E2E_INSIDE") != "1":
        name = next((a for a in sys.argv[1:] if a in SCENARIOS), None)
        agent = sys.argv[sys.argv.index("--agent") + 1] if "--agent" in sys.argv else None
        if name and agent and NEEDS[name]:
            ensure_debs(debs_dir(agent), NEEDS[name])
    if os.environ.get("SL_E2E_INSIDE") == "1":
        agent = sys.argv[sys.argv.index("--agent") + 1]
        m.Harness.debs = debs_dir(agent)
    return m.main(SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
