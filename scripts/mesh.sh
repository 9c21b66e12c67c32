#!/usr/bin/env bash
# The main job on a local mesh: the local control plane (meshlab) and three
# agents in netstack mode (no privilege needed), each enrolled with a setup
# key; waits until every pair is connected, prints every agent's /status in
# short form and a /dial table between every pair, then stops everything.
# The mesh runs in a private user and network namespace that holds only
# loopback, so no packet is sent anywhere else.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${SL_MESH_INSIDE:-}" ]; then
  bash "$root/scripts/deps.sh" || exit 1
  bash "$root/scripts/build.sh" quorlin-agent meshlab || exit 1
  if ! unshare --user --map-root-user --net true 2>/dev/null; then
    echo "this system does not allow private user namespaces (unshare -rn); the local mesh needs one" >&2
    exit 1
  fi
  exec env SL_MESH_INSIDE=1 unshare --user --map-root-user --net bash "$0" "$@"
fi
ip link set lo up
build="${BUILD_DIR:-$root/build}"
agent="$build/src/agent/quorlin-agent"
lab="$build/src/tools/meshlab/meshlab"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

key=$(python3 -c 'import uuid; print(uuid.uuid4())')
echo "[{\"key\":\"$key\",\"reusable\":true,\"expires_in\":\"1h\"}]" > "$work/keys.json"
"$lab" -listen 127.0.0.1:0 -setup-keys "$work/keys.json" > "$work/lab.out" 2> "$work/lab.log" &
pids+=($!)
for _ in $(seq 100); do grep -q MANAGEMENT_ADDR "$work/lab.out" 2>/dev/null && break; sleep 0.1; done
mgmt=$(sed -n 's/^MANAGEMENT_ADDR=//p' "$work/lab.out")
[ -n "$mgmt" ] || { echo "meshlab did not start"; cat "$work/lab.log"; exit 1; }
echo "== meshlab serving management at $mgmt"

for name in alpha beta gamma; do
  printf '%s\n' "$key" > "$work/$name.key"; chmod 600 "$work/$name.key"
  "$agent" --network-mode netstack --device-name "$name" --setup-key-file "$work/$name.key" \
    --management-url "http://$mgmt" --config-path "$work/$name.json" > "$work/$name.out" 2> "$work/$name.log" &
  pids+=($!)
done
declare -A ctl
for name in alpha beta gamma; do
  for _ in $(seq 300); do grep -q CONTROL_ADDR "$work/$name.out" 2>/dev/null && break; sleep 0.1; done
  ctl[$name]=$(sed -n 's/^CONTROL_ADDR=//p' "$work/$name.out")
  if [ -z "${ctl[$name]}" ]; then echo "== $name did not start:"; tail -5 "$work/$name.log"; exit 1; fi
done
python3 - "alpha=${ctl[alpha]}" "beta=${ctl[beta]}" "gamma=${ctl[gamma]}" <<'PY'
import json, sys, time, urllib.request
agents = dict(a.split("=", 1) for a in sys.argv[1:])
def status(ctl):
    return json.load(urllib.request.urlopen(f"http://{ctl}/status", timeout=10))
def ip_of(s):
    return s["local_ip"].split("/")[0]
# Wait (bounded) until every agent reports every other one Connected.
deadline = time.time() + 60
while True:
    st = {n: status(c) for n, c in agents.items()}
    ips = {n: ip_of(s) for n, s in st.items()}
    def connected(n, m):
        return any(p["ip"] == ips[m] and p["conn_status"] == "Connected" for p in (st[n]["peers"] or []))
    done = all(connected(n, m) for n in agents for m in agents if n != m)
    if done or time.time() > deadline:
        break
    time.sleep(0.5)
for n, s in st.items():
    peers = s["peers"] or []
    print(f"== {n}: control http://{agents[n]}")
    print(f"   overlay {s['local_ip']}  key {s['local_pub_key'][:12]}...  mode {s['network_mode']}  "
          f"os_routable {s['os_routable']}  peers {len(peers)}")
    for p in peers:
        print(f"   peer {p['ip']:<15} {p['conn_status']:<10} relayed={p['relayed']}")
if not done:
    print("== not every pair connected within 60 s")
print()
print(f"{'pair':<16} {'path':<22} {'ok':<5} {'round trip ms':>13} {'MB/s':>8}")
bad = not done
for n in agents:
    for m in agents:
        if n == m:
            continue
        peer = next((p for p in (st[n]["peers"] or []) if p["ip"] == ips[m]), None)
        path = "-"
        if peer:
            path = "relay" if peer["relayed"] and not peer["local_ice_candidate_type"] else \
                f"{peer['local_ice_candidate_type'] or '?'}/{peer['remote_ice_candidate_type'] or '?'}"
        try:
            d = json.load(urllib.request.urlopen(
                f"http://{agents[n]}/dial?addr={ips[m]}:9000&bytes=1048576", timeout=60))
        except Exception as e:  # /dial answers 502 with a JSON body on failure
            try:
                d = json.load(e)
            except Exception:
                d = {"ok": False, "payload_match": False, "round_trip_ms": 0, "throughput_mb_per_sec": 0}
        ok = d.get("ok") and d.get("payload_match")
        bad |= not ok
        print(f"{n + '->' + m:<16} {path:<22} {str(bool(ok)):<5} {d.get('round_trip_ms', 0):>13.1f} "
              f"{d.get('throughput_mb_per_sec', 0):>8.1f}")
sys.exit(1 if bad else 0)
PY
