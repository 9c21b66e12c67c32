#!/usr/bin/env python3
"""Runs the kernel-mode suite inside a small VM: qemu in software emulation
(no KVM needed) booting Debian's own kernel, whose modules include WireGuard.
This machine's root file system is shared into the VM read-only over 9p with a
tmpfs overlay for writes, so the built agent, meshlab, coturn, wg, nft and
iproute2 run there unchanged. The VM has no network device: all its traffic
stays on its own loopback and in the namespaces its tests create.

The kernel package is fetched with `apt-get download` (never installed here)
and unpacked once into BUILD/vm/kernel/; the VM's initramfs (busybox and the
modules for 9p and overlayfs) is built next to it.

usage: kernel_vm.py --build DIR --agent BIN --lab BIN [--gtest BIN ...]
                    [--timeout SECONDS] [SCENARIO ...]
With no SCENARIO every scenario of tests/e2e/kernel_e2e.py that runs in the
VM is run, after the gtest binaries. The exit status is 0 only when all pass
(77: skipped, not root).
"""

import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
E2E = os.path.join(ROOT, "tests", "e2e", "kernel_e2e.py")
_libc = ctypes.CDLL(None, use_errno=True)

# What the VM needs of the kernel package; everything else (graphics, sound,
# storage and NIC drivers) is left out of the cache.
KEEP = ("kernel/net", "kernel/lib", "kernel/arch", "kernel/crypto", "kernel/fs", "kernel/drivers/virtio",
        "kernel/drivers/net/wireguard", "kernel/drivers/net/veth.ko", "kernel/drivers/net/tun.ko",
        "kernel/drivers/net/dummy.ko", "kernel/drivers/net/ifb.ko")
# Loaded by the initramfs, with their dependencies, to reach the shared root.
BOOT_MODULES = ("virtio_pci", "9pnet_virtio", "9p", "overlay")


def log(msg):
    print(f"[vm {time.strftime('%H:%M:%S')}] {msg}", flush=True)


def run(argv, cwd=None, timeout=600):
    p = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
    if p.returncode != 0:
        raise SystemExit(f"kernel_vm: {' '.join(argv)} failed ({p.returncode}):\n{p.stdout}")
    return p.stdout


def refresh_lists():
    log("refreshing the package lists once (apt-get update)")
    run(["apt-get", "update", "-qq"])


def kernel_package(refreshed=False):
    """The versioned image package behind Debian's linux-image-amd64."""
    out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Depends: linux-image-"):
            return line.split()[1]
    if refreshed:
        raise SystemExit("kernel_vm: apt knows no linux-image-amd64")
    refresh_lists()
    return kernel_package(True)


def module_deps(moddir):
    deps = {}
    with open(os.path.join(moddir, "modules.dep")) as f:
        for line in f:
            if ":" not in line:
                continue
            path, rest = line.split(":", 1)
            deps[path.strip()] = rest.split()
    return deps


def mod_name(path):
    base = os.path.basename(path)
    while "." in base:
        base = base.rsplit(".", 1)[0]
    return base.replace("-", "_")


def load_order(moddir, names):
    """Module files for names and their dependencies, dependencies first."""
    deps = module_deps(moddir)
    by_name = {mod_name(p): p for p in deps}
    order, seen = [], set()

    def visit(path):
        if path in seen:
            return
        seen.add(path)
        for d in deps.get(path, []):
            visit(d)
        order.append(path)
    for n in names:
        if n not in by_name:
            raise SystemExit(f"kernel_vm: module {n} is not in the kernel package")
        visit(by_name[n])
    return order


def prepare_kernel(cache):
    """Unpacks the kernel package into cache once; returns (vmlinuz, module dir, release)."""
    pkg = kernel_package()
    base = os.path.join(cache, pkg)
    done = os.path.join(base, ".done")
    if not os.path.exists(done):
        log(f"fetching {pkg} (apt-get download; not installed on this machine)")
        shutil.rmtree(base, ignore_errors=True)
        tmp = tempfile.mkdtemp(prefix="dl-", dir=cache)
        try:
            get = ["apt-get", "download", "-o", "APT::Sandbox::User=root", pkg]
            if subprocess.run(get, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
                # Package lists too old for the mirror.
                refresh_lists()
                pkg = kernel_package()
                get[-1] = pkg
                run(get, cwd=tmp)
            debs = [f for f in os.listdir(tmp) if f.endswith(".deb")]
            if len(debs) != 1:
                raise SystemExit(f"kernel_vm: apt-get download gave {debs}")
            unpacked = os.path.join(tmp, "root")
            run(["dpkg-deb", "-x", os.path.join(tmp, debs[0]), unpacked])
            release = os.listdir(os.path.join(unpacked, "lib", "modules"))[0]
            src = os.path.join(unpacked, "lib", "modules", release)
            dst = os.path.join(base, "lib", "modules", release)
            os.makedirs(dst)
            for f in os.listdir(src):
                if f.startswith("modules."):
                    shutil.copy(os.path.join(src, f), dst)
            for k in KEEP:
                s = os.path.join(src, k)
                if os.path.isdir(s):
                    shutil.copytree(s, os.path.join(dst, k))
                elif os.path.exists(s):
                    os.makedirs(os.path.dirname(os.path.join(dst, k)), exist_ok=True)
                    shutil.copy(s, os.path.join(dst, k))
            boot = os.path.join(unpacked, "boot")
            vmlinuz = next(f for f in os.listdir(boot) if f.startswith("vmlinuz-"))
            shutil.copy(os.path.join(boot, vmlinuz), os.path.join(base, "vmlinuz"))
            # The dependency and alias lists the VM's modprobe (busybox) reads.
            run(["busybox", "depmod", "-b", base, release])
            with open(done, "w") as f:
                f.write(release + "\n")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    with open(done) as f:
        release = f.read().strip()
    return os.path.join(base, "vmlinuz"), os.path.join(base, "lib", "modules", release), release


INIT = r"""#!/bin/busybox sh
B=/bin/busybox
$B mkdir -p /proc /sys /dev /host /newroot /upper
$B mount -t proc proc /proc
$B mount -t sysfs sys /sys
$B mount -t devtmpfs dev /dev
for m in $($B cat /modules.order); do $B insmod /mods/$m || echo "VM_INIT insmod $m failed"; done
for a in $($B cat /proc/cmdline); do
  case $a in sl.job=*) JOB=${a#sl.job=};; sl.modules=*) MODS=${a#sl.modules=};; esac
done
$B mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host || echo "VM_INIT 9p failed"
$B mount -t tmpfs -o size=1g tmpfs /upper
$B mkdir -p /upper/u /upper/w
$B mount -t overlay overlay -o lowerdir=/host,upperdir=/upper/u,workdir=/upper/w /newroot || echo "VM_INIT overlay failed"
R=$($B uname -r)
$B mkdir -p /newroot/usr/lib/modules/$R
$B mount --bind /host$MODS /newroot/usr/lib/modules/$R
# The kernel asks /sbin/modprobe for modules it needs (nf_tables, veth, ...).
$B rm -f /newroot/usr/sbin/modprobe
$B ln -s /usr/bin/busybox /newroot/usr/sbin/modprobe
for d in proc sys dev; do $B mount --move /$d /newroot/$d; done
$B mount -t tmpfs tmpfs /newroot/run
$B mount -t tmpfs tmpfs /newroot/tmp
# As on an ordinary host (kmod's static nodes): opening /dev/net/tun loads
# the tun module.
$B mkdir -p /newroot/dev/pts /newroot/dev/shm /newroot/dev/net
[ -e /newroot/dev/net/tun ] || $B mknod /newroot/dev/net/tun c 10 200
$B mount -t devpts devpts /newroot/dev/pts
$B mount -t tmpfs tmpfs /newroot/dev/shm
exec $B switch_root /newroot /bin/sh -c "cd /; /bin/sh $JOB; echo VM_EXIT=\$?; exec /usr/bin/busybox poweroff -f"
"""


def build_initrd(cache, moddir, release):
    path = os.path.join(cache, f"initrd-{release}.gz")
    if os.path.exists(path) and os.path.getmtime(path) >= os.path.getmtime(os.path.abspath(__file__)):
        return path
    tmp = tempfile.mkdtemp(prefix="initrd-", dir=cache)
    try:
        os.makedirs(os.path.join(tmp, "bin"))
        os.makedirs(os.path.join(tmp, "mods"))
        shutil.copy(shutil.which("busybox"), os.path.join(tmp, "bin", "busybox"))
        order = load_order(moddir, BOOT_MODULES)
        names = []
        for p in order:
            shutil.copy(os.path.join(moddir, p), os.path.join(tmp, "mods"))
            names.append(os.path.basename(p))
        with open(os.path.join(tmp, "modules.order"), "w") as f:
            f.write("\n".join(names) + "\n")
        with open(os.path.join(tmp, "init"), "w") as f:
            f.write(INIT)
        os.chmod(os.path.join(tmp, "init"), 0o755)
        files = subprocess.run(["find", "."], cwd=tmp, stdout=subprocess.PIPE, text=True, check=True).stdout
        cpio = subprocess.run(["busybox", "cpio", "-o", "-H", "newc"], cwd=tmp, input=files.encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
        import gzip
        with gzip.open(path + ".tmp", "wb", compresslevel=1) as f:
            f.write(cpio)
        os.replace(path + ".tmp", path)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return path


def vm_scenarios():
    out = subprocess.run([sys.executable, E2E, "--list-vm"], stdout=subprocess.PIPE, text=True, check=True).stdout
    return out.split()


def write_job(jobdir, args, scenarios):
    lines = ["export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
             "export SL_TEST_KERNEL_WIREGUARD=1 SL_E2E_IN_VM=1 HOME=/root",
             "echo 1 > /proc/sys/kernel/panic_on_oops",
             "rc=0",
             'step() { name=$1; shift; echo "VM_BEGIN $name"; t0=$(cut -d. -f1 /proc/uptime); "$@"; r=$?; '
             'echo "VM_END $name rc=$r secs=$(( $(cut -d. -f1 /proc/uptime) - t0 ))"; [ $r -eq 0 ] || rc=1; }']
    for g in args.gtest:
        lines.append(f"step gtest:{os.path.basename(g)} {g}")
    for s in scenarios:
        lines.append(f"step e2e:{s} {sys.executable} {E2E} --agent {args.agent} --lab {args.lab} {s}")
    lines.append("exit $rc")
    path = os.path.join(jobdir, "job.sh")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--agent", required=True)
    ap.add_argument("--lab", required=True)
    ap.add_argument("--gtest", action="append", default=[])
    ap.add_argument("--timeout", type=float, default=float(os.environ.get("SL_VM_TIMEOUT", "2400")))
    ap.add_argument("--memory", default="3072")
    ap.add_argument("scenario", nargs="*")
    args = ap.parse_args()
    # The VM starts in /: every path it gets must be absolute.
    args.agent, args.lab = os.path.abspath(args.agent), os.path.abspath(args.lab)
    args.gtest = [os.path.abspath(g) for g in args.gtest]
    for b in [args.agent, args.lab] + args.gtest:
        if not os.access(b, os.X_OK):
            ap.error(f"not an executable: {b}")
    if os.geteuid() != 0:
        print("kernel_vm: skipped: needs root (qemu exports / to the VM, whose tests run as root there)")
        return 77
    for tool in ("qemu-system-x86_64", "busybox", "apt-get", "dpkg-deb"):
        if not shutil.which(tool):
            print(f"kernel_vm: {tool} is missing; run scripts/deps.sh")
            return 1
    started = time.time()
    cache = os.path.join(os.path.abspath(args.build), "vm", "kernel")
    os.makedirs(cache, exist_ok=True)
    vmlinuz, moddir, release = prepare_kernel(cache)
    initrd = build_initrd(cache, moddir, release)
    scenarios = args.scenario or vm_scenarios()
    # The job lives in the build tree: the VM sees this file system as it is.
    jobdir = tempfile.mkdtemp(prefix="job-", dir=os.path.join(os.path.abspath(args.build), "vm"))
    job = write_job(jobdir, args, scenarios)
    console = os.path.join(jobdir, "console.log")
    log(f"kernel {release}; {len(args.gtest)} test binaries, scenarios: {' '.join(scenarios)}; "
        f"setup {time.time() - started:.0f} s")
    argv = ["qemu-system-x86_64", "-machine", "q35", "-cpu", "max", "-smp", "2", "-m", args.memory,
            "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot", "-nic", "none",
            "-kernel", vmlinuz, "-initrd", initrd,
            "-append", f"console=ttyS0 panic=-1 quiet loglevel=3 sl.job={job} sl.modules={moddir}",
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap"]
    results, exit_rc = {}, None
    boot = time.time()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            preexec_fn=lambda: (os.setsid(), _libc.prctl(1, signal.SIGKILL)))
    deadline = boot + args.timeout
    try:
        with open(console, "w", errors="replace") as con:
            os.set_blocking(proc.stdout.fileno(), False)
            pending = b""
            while True:
                if time.time() > deadline:
                    log(f"timed out after {args.timeout:.0f} s")
                    break
                chunk = proc.stdout.read()
                if chunk:
                    pending += chunk
                    *lines, pending = pending.split(b"\n")
                    for raw in lines:
                        line = raw.decode(errors="replace").rstrip("\r")
                        con.write(line + "\n")
                        print(f"  | {line}", flush=True)
                        if line.startswith("VM_END "):
                            parts = line.split()
                            results[parts[1]] = (parts[2], parts[3])
                        elif line.startswith("VM_EXIT="):
                            exit_rc = int(line.split("=", 1)[1])
                elif proc.poll() is not None:
                    break
                else:
                    time.sleep(0.2)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    total = time.time() - started
    log(f"VM ran {time.time() - boot:.0f} s; total {total:.0f} s")
    for name, (rc, secs) in results.items():
        log(f"  {name}: {rc} {secs}")
    expected = [f"gtest:{os.path.basename(g)}" for g in args.gtest] + [f"e2e:{s}" for s in scenarios]
    missing = [e for e in expected if e not in results]
    failed = [n for n, (rc, _) in results.items() if rc != "rc=0"]
    if missing or failed or exit_rc != 0:
        log(f"FAILED: failed={failed} not run={missing} exit={exit_rc}; console log in {console}")
        return 1
    shutil.rmtree(jobdir, ignore_errors=True)
    log(f"PASS ({len(results)} steps)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
