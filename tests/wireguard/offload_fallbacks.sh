#!/usr/bin/env bash
# Two of our devices in network namespaces of their own (a veth pair
# between them) carry TCP byte for byte in both directions with every
# offload on, and with each one missing: switched off, or refused by the
# path (a link MTU below the datagrams' size fails UDP GSO sends). Each
# fallback is logged once. Runs in a private mount namespace so the UAPI
# sockets live on a tmpfs of this test only.
# usage: offload_fallbacks.sh <skylace-wg binary>
set -euo pipefail
ours="$1"
here="$(cd "$(dirname "$0")" && pwd)"
if [ "$(id -u)" -ne 0 ] || ! command -v wg >/dev/null || ! command -v ethtool >/dev/null; then
  echo "SKIP: needs root, wg and ethtool"; exit 77
fi
if [ -z "${SL_IN_MOUNT_NS:-}" ]; then
  exec unshare --mount --propagation private env SL_IN_MOUNT_NS=1 bash "$0" "$@"
fi
mkdir -p /run/wireguard
mount -t tmpfs -o mode=0755 tmpfs /run/wireguard
BYTES="${SL_FALLBACK_BYTES:-24000000}"

A="slofA$$"; B="slofB$$"; pids=()
stop_devices() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
  for _ in $(seq 100); do [ -S /run/wireguard/wgA.sock ] || [ -S /run/wireguard/wgB.sock ] || break; sleep 0.05; done
}
cleanup() {
  stop_devices
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 1' TERM INT
ip netns add "$A"; ip netns add "$B"
ip link add vA netns "$A" type veth peer name vB netns "$B"
ip -n "$A" addr add 198.18.0.1/30 dev vA; ip -n "$A" link set vA up; ip -n "$A" link set lo up
ip -n "$B" addr add 198.18.0.2/30 dev vB; ip -n "$B" link set vB up; ip -n "$B" link set lo up
# GRO on the veths, so datagrams sent one by one are coalesced too.
ip netns exec "$A" ethtool -K vA gro on >/dev/null
ip netns exec "$B" ethtool -K vB gro on >/dev/null
ka=$(wg genkey); kb=$(wg genkey); pa=$(echo "$ka" | wg pubkey); pb=$(echo "$kb" | wg pubkey)
echo "$ka" > /run/wireguard/ka; echo "$kb" > /run/wireguard/kb

# start <env for A> <env for B> (each a space-separated list, or "-")
start() {
  local side env
  for side in A B; do
    env="$1"; shift
    [ "$env" = - ] && env=""
    local ns=$A; [ $side = B ] && ns=$B
    # shellcheck disable=SC2086
    ip netns exec "$ns" env SL_LOG_LEVEL=info $env "$ours" wg$side 1420 2>/run/wireguard/$side.log &
    pids+=($!)
  done
  for _ in $(seq 100); do [ -S /run/wireguard/wgA.sock ] && [ -S /run/wireguard/wgB.sock ] && break; sleep 0.05; done
  ip netns exec "$A" wg set wgA private-key /run/wireguard/ka listen-port 51820 peer "$pb" allowed-ips 100.64.0.2/32 endpoint 198.18.0.2:51821
  ip netns exec "$B" wg set wgB private-key /run/wireguard/kb listen-port 51821 peer "$pa" allowed-ips 100.64.0.1/32 endpoint 198.18.0.1:51820
  ip -n "$A" addr add 100.64.0.1/24 dev wgA; ip -n "$A" link set wgA up
  ip -n "$B" addr add 100.64.0.2/24 dev wgB; ip -n "$B" link set wgB up
}

# transfer <server ns> <server addr> <client ns> <seed>
transfer() {
  local out=/run/wireguard/serve.$4
  ip netns exec "$1" python3 "$here/tcp_stream_check.py" serve "$2" 5400 "$BYTES" "$4" >"$out" 2>&1 &
  local srv=$!
  for _ in $(seq 100); do grep -q listening "$out" 2>/dev/null && break; sleep 0.05; done
  ip netns exec "$3" python3 "$here/tcp_stream_check.py" send "$2" 5400 "$BYTES" "$4" || true
  local rc=0
  wait "$srv" || rc=$?
  cat "$out"
  return $rc
}

pass=0; fail=0
# run_case <name> <env A> <env B> <log line expected once in A's log, or ->
run_case() {
  local name="$1" envA="$2" envB="$3" want="$4"
  start "$envA" "$envB"
  local ok=1
  ip netns exec "$A" ping -c 2 -i 0.2 -W 3 100.64.0.2 >/dev/null || { echo "     no ping"; ok=0; }
  [ $ok = 1 ] && { transfer "$B" 100.64.0.2 "$A" 1 | sed 's/^/     A->B: /' && [ "${PIPESTATUS[0]}" = 0 ]; } || ok=0
  [ $ok = 1 ] && { transfer "$A" 100.64.0.1 "$B" 2 | sed 's/^/     B->A: /' && [ "${PIPESTATUS[0]}" = 0 ]; } || ok=0
  stop_devices
  if [ "$want" = - ]; then
    if grep -E "unavailable|refused|offloads off|offload off" /run/wireguard/A.log /run/wireguard/B.log; then
      echo "     an offload fell back where none should"; ok=0
    fi
  else
    local n; n=$(grep -c -- "$want" /run/wireguard/A.log || true)
    if [ "$n" != 1 ]; then echo "     A's log says \"$want\" $n times, not once:"; sed 's/^/       /' /run/wireguard/A.log | tail -5; ok=0; fi
  fi
  if [ $ok = 1 ]; then pass=$((pass+1)); echo "ok   $name"
  else
    fail=$((fail+1)); echo "FAIL $name"
    for s in A B; do echo "     $s's log:"; tail -8 /run/wireguard/$s.log | sed 's/^/       /'; done
  fi
}

run_case "every offload on" - - -
run_case "no UDP GSO (switched off)" SL_WG_DISABLE_UDP_GSO=1 SL_WG_DISABLE_UDP_GSO=1 "segmentation offload off"
run_case "no UDP GRO (switched off)" SL_WG_DISABLE_UDP_GRO=1 SL_WG_DISABLE_UDP_GRO=1 "receive offload off"
run_case "no TUN offload (switched off)" SL_WG_DISABLE_TUN_OFFLOAD=1 SL_WG_DISABLE_TUN_OFFLOAD=1 "offloads off"
run_case "nothing offloaded on one side only" \
  "SL_WG_DISABLE_UDP_GSO=1 SL_WG_DISABLE_UDP_GRO=1 SL_WG_DISABLE_TUN_OFFLOAD=1" - "offloads off"
# The path refuses UDP GSO: datagrams larger than the link's MTU are
# fragmented one by one, but a segmented send of them fails (EINVAL), and
# the bind sends one by one from then on.
ip -n "$A" link set vA mtu 1400; ip -n "$B" link set vB mtu 1400
run_case "UDP GSO refused by the path" - - "segmentation offload refused"
ip -n "$A" link set vA mtu 1500; ip -n "$B" link set vB mtu 1500

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
