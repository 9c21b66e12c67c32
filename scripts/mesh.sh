#!/usr/bin/env bash
# The main job on a local mesh: the local control plane (meshlab) and three
# agents in netstack mode (no privilege needed), each enrolled with a setup
# key; prints every agent's /status in short form, then stops everything.
# Only loopback is used.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh" || exit 1
bash "$root/scripts/build.sh" quorlin-agent meshlab || exit 1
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
for name in alpha beta gamma; do
  for _ in $(seq 300); do grep -q CONTROL_ADDR "$work/$name.out" 2>/dev/null && break; sleep 0.1; done
  ctl=$(sed -n 's/^CONTROL_ADDR=//p' "$work/$name.out")
  if [ -z "$ctl" ]; then echo "== $name did not start:"; tail -5 "$work/$name.log"; continue; fi
  python3 - "$name" "$ctl" <<'PY'
import json, sys, urllib.request
name, ctl = sys.argv[1], sys.argv[2]
s = json.load(urllib.request.urlopen(f"http://{ctl}/status", timeout=10))
peers = s["peers"] or []
print(f"== {name}: control http://{ctl}")
print(f"   overlay {s['local_ip']}  key {s['local_pub_key'][:12]}...  mode {s['network_mode']}  "
      f"os_routable {s['os_routable']}  peers {len(peers)}")
for p in peers:
    print(f"   peer {p['ip']:<15} {p['conn_status']:<10} relayed={p['relayed']}")
PY
done
echo "== (peer tunnels and /dial between agents arrive with the peer-connection work)"
