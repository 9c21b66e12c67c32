#!/usr/bin/env bash
# The main job on a local mesh. Until peers can enrol this shows what the
# agent can do today: its privilege preflight in both attach modes, and its
# start-up checks ending where the run sequence will begin.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh" || exit 1
bash "$root/scripts/build.sh" quorlin-agent || exit 1
agent="${BUILD_DIR:-$root/build}/src/agent/quorlin-agent"
# Only loopback is ever dialled.
export SL_MANAGEMENT_URL=http://127.0.0.1:33073

echo "== preflight, tun mode"
"$agent" --preflight --network-mode tun; echo "exit status $?"
echo "== preflight, netstack mode"
"$agent" --preflight --network-mode netstack; echo "exit status $?"
echo "== start-up checks, netstack mode"
"$agent" --network-mode netstack --setup-key local-demo-key; echo "exit status $?"
