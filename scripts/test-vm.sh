#!/usr/bin/env bash
# Installs what is missing, builds, and runs the kernel-mode suite in its VM
# (ctest label "vm"; 8 to 13 minutes on two cores, so it is kept out of
# scripts/test.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh"
build="${BUILD_DIR:-$root/build}"
cd "$build"
ctest --output-on-failure --timeout 2400 -L vm "$@"
