#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed at most once per run, only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config
  # libraries
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libsodium-dev libssl-dev libboost1.81-dev nlohmann-json3-dev libfmt-dev
  libmnl-dev liblwip-dev libidn2-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libgnutls28-dev libb2-dev libsystemd-dev libminiupnpc-dev libnftables-dev
  # pcap filter expressions of the packet capture (compiled, never a live capture)
  libpcap-dev
  # lwIP is built from Debian's source package (scripts/fetch-lwip.sh)
  dpkg-dev xz-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # real peers and tools the tests drive
  iproute2 ethtool nftables wireguard-go wireguard-tools iperf3 coturn dnsutils
  openssh-client python3 openssl iputils-ping unbound
  # a private system bus and a NetworkManager stand-in for the host DNS tests
  dbus-daemon python3-dbusmock
  # an independent STUN encoder the ICE tests check ours against
  libnice-dev
  # the gateway the port-mapping scenarios run in a router namespace (the
  # nftables flavour ships only the daemon: no service is set up or started)
  miniupnpd-nftables
  # the kernel-mode VM: software-emulated qemu, and busybox for its init
  # (the guest kernel itself is fetched with apt-get download, never installed)
  qemu-system-x86 busybox-static
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# coturn's package enables a system service on some hosts; the tests start
# their own turnserver on loopback, so make sure none runs from the package.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet coturn 2>/dev/null; then
  $SUDO systemctl stop coturn || true
fi
# Likewise unbound: the DNS tests run their own on loopback.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet unbound 2>/dev/null; then
  $SUDO systemctl stop unbound || true
fi
