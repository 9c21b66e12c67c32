#!/usr/bin/env bash
# Interop between our userspace WireGuard device and wireguard-go, each in a
# network namespace of its own joined by a veth pair. Runs inside a private
# mount namespace so both UAPI sockets live on a tmpfs of this test only.
# usage: interop.sh <skylace-wg binary>
set -euo pipefail
ours="$1"
if [ "$(id -u)" -ne 0 ] || ! command -v wireguard-go >/dev/null || ! command -v wg >/dev/null; then
  echo "SKIP: needs root, wireguard-go and wg"; exit 77
fi
if [ -z "${SL_IN_MOUNT_NS:-}" ]; then
  exec unshare --mount --propagation private env SL_IN_MOUNT_NS=1 bash "$0" "$@"
fi
mkdir -p /run/wireguard
mount -t tmpfs -o mode=0755 tmpfs /run/wireguard

A="slwgA$$"; B="slwgB$$"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 1' TERM INT

pass=0; fail=0
check() {  # check <name> <command...>
  local name="$1"; shift
  if "$@" >/tmp/slwg.$$.out 2>&1; then pass=$((pass+1)); echo "ok   $name"
  else fail=$((fail+1)); echo "FAIL $name"; sed 's/^/     /' /tmp/slwg.$$.out | tail -20; fi
}
inA() { ip netns exec "$A" "$@"; }
inB() { ip netns exec "$B" "$@"; }

ip netns add "$A"; ip netns add "$B"
ip link add vA netns "$A" type veth peer name vB netns "$B"
inA ip addr add 198.18.0.1/30 dev vA; inA ip link set vA up; inA ip link set lo up
inB ip addr add 198.18.0.2/30 dev vB; inB ip link set vB up; inB ip link set lo up

ka=$(wg genkey); kb=$(wg genkey); pa=$(echo "$ka" | wg pubkey); pb=$(echo "$kb" | wg pubkey); psk=$(wg genpsk)
echo "$ka" > /run/wireguard/ka; echo "$kb" > /run/wireguard/kb; echo "$psk" > /run/wireguard/psk

start_ours() {
  # Not through inA: a backgrounded function would hide the real PID.
  ip netns exec "$A" env "$@" "$ours" wgA 1420 2>/run/wireguard/ours.log &
  pids+=($!)
  for _ in $(seq 100); do [ -S /run/wireguard/wgA.sock ] && return 0; sleep 0.05; done
  echo "our device did not come up"; cat /run/wireguard/ours.log; return 1
}
configure_ours() {
  inA wg set wgA private-key /run/wireguard/ka listen-port 51820 \
    peer "$pb" preshared-key /run/wireguard/psk allowed-ips 100.64.0.2/32 endpoint 198.18.0.2:51821
  inA ip addr add 100.64.0.1/24 dev wgA 2>/dev/null || true
  inA ip link set wgA up
}

start_ours
ip netns exec "$B" env WG_PROCESS_FOREGROUND=1 wireguard-go wgB 2>/run/wireguard/wggo.log &
pids+=($!)
for _ in $(seq 100); do [ -S /run/wireguard/wgB.sock ] && break; sleep 0.05; done
configure_ours
inB wg set wgB private-key /run/wireguard/kb listen-port 51821 \
  peer "$pa" preshared-key /run/wireguard/psk allowed-ips 100.64.0.1/32
inB ip addr add 100.64.0.2/24 dev wgB; inB ip link set wgB up

tcp_both_ways() {
  ip netns exec "$B" iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
  local srv=$!
  sleep 0.3
  inA iperf3 -c 100.64.0.2 -p 5201 -t 1 -J | python3 -c 'import json,sys; d=json.load(sys.stdin); b=d["end"]["sum_received"]["bytes"]; print(b); sys.exit(0 if b>100000 else 1)'
  wait $srv
  ip netns exec "$A" iperf3 -s -1 -p 5202 >/dev/null 2>&1 &
  srv=$!
  sleep 0.3
  inB iperf3 -c 100.64.0.1 -p 5202 -t 1 -J | python3 -c 'import json,sys; d=json.load(sys.stdin); b=d["end"]["sum_received"]["bytes"]; print(b); sys.exit(0 if b>100000 else 1)'
  wait $srv
}

check "ping, ours initiating" inA ping -c 3 -i 0.2 -W 2 100.64.0.2
check "ping back from wireguard-go" inB ping -c 3 -i 0.2 -W 2 100.64.0.1
check "tcp both ways" tcp_both_ways

# Debian's wireguard-go has no offloads of its own; ours stay on against it.
offloads_on() {
  cat /run/wireguard/ours.log
  ! grep -E "offloads? (unavailable|off|refused)|offload refused" /run/wireguard/ours.log
}
check "our offloads stay on against wireguard-go" offloads_on

dump_shows_config() {
  local d; d=$(inA wg show wgA dump)
  echo "$d"
  local line; line=$(echo "$d" | sed -n 2p)
  echo "$d" | head -1 | grep -q "51820" &&
  [ "$(echo "$line" | cut -f1)" = "$pb" ] && [ "$(echo "$line" | cut -f2)" = "$psk" ] &&
  [ "$(echo "$line" | cut -f3)" = "198.18.0.2:51821" ] && [ "$(echo "$line" | cut -f4)" = "100.64.0.2/32" ] &&
  [ "$(echo "$line" | cut -f5)" -gt 0 ] && [ "$(echo "$line" | cut -f6)" -gt 1000 ] && [ "$(echo "$line" | cut -f7)" -gt 1000 ]
}
check "wg show dump reads our device" dump_shows_config

roam() {
  inB wg set wgB listen-port 51822
  inB ping -c 2 -i 0.2 -W 2 100.64.0.1
  inA wg show wgA endpoints | grep -q "198.18.0.2:51822"
  inA ping -c 2 -i 0.2 -W 2 100.64.0.2
}
check "endpoint moves, ours follows" roam

readd() {
  inA wg set wgA peer "$pb" remove
  ! inA ping -c 1 -W 1 100.64.0.2
  inA wg set wgA peer "$pb" preshared-key /run/wireguard/psk allowed-ips 100.64.0.2/32 endpoint 198.18.0.2:51822
  inA ping -c 3 -i 0.2 -W 2 100.64.0.2
}
check "peer removed and added again" readd

wrong_psk() {
  inA wg set wgA peer "$pb" preshared-key <(wg genpsk)
  ! inA ping -c 2 -i 0.3 -W 1 100.64.0.2
  inA wg set wgA peer "$pb" preshared-key /run/wireguard/psk
}
check "a wrong preshared key gets no session" wrong_psk

# Restart ours with a short rekey time and make wireguard-go the initiator.
kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
for _ in $(seq 100); do [ -S /run/wireguard/wgA.sock ] || break; sleep 0.05; done
start_ours SL_WG_REKEY_AFTER_TIME=3s
configure_ours
# wireguard-go still holds a session with the device that was stopped: give
# it a fresh peer so that it starts the handshake itself.
inB wg set wgB peer "$pa" remove
inB wg set wgB peer "$pa" preshared-key /run/wireguard/psk allowed-ips 100.64.0.1/32 endpoint 198.18.0.1:51820
check "wireguard-go initiating" inB ping -c 3 -i 0.2 -W 2 100.64.0.1

rekey() {
  # Only the initiator of a session rekeys on time: make ours the initiator.
  inA wg set wgA peer "$pb" remove
  inA wg set wgA peer "$pb" preshared-key /run/wireguard/psk allowed-ips 100.64.0.2/32 endpoint 198.18.0.2:51822
  inA ping -c 2 -i 0.2 -W 2 100.64.0.2
  local first; first=$(inA wg show wgA latest-handshakes | cut -f2)
  # Traffic for 8 s: our side (the initiator of fresh sessions after 3 s)
  # rekeys while packets keep flowing.
  inA ping -c 40 -i 0.2 -W 1 100.64.0.2 | tail -3
  local loss; loss=$(inA ping -c 10 -i 0.1 -W 1 100.64.0.2 | grep -o '[0-9]*% packet loss' | cut -d% -f1)
  local second; second=$(inA wg show wgA latest-handshakes | cut -f2)
  echo "handshakes: $first -> $second, loss after rekey ${loss}%"
  [ "$second" -gt "$first" ] && [ "$loss" -le 10 ]
}
check "rekey keeps traffic flowing" rekey

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
