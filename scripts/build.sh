#!/usr/bin/env bash
# Configures and builds the project. BUILD_DIR (default build) and
# SL_SANITIZE (none|address|thread) pick the build; extra args go to ninja.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
sanitize="${SL_SANITIZE:-none}"
build_type="${BUILD_TYPE:-RelWithDebInfo}"
if [ "$sanitize" != none ] && [ -z "${BUILD_TYPE:-}" ]; then build_type=Debug; fi
if [ ! -f "$build/build.ninja" ] || ! grep -q "SL_SANITIZE:STRING=$sanitize\$" "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DSL_SANITIZE="$sanitize" >/dev/null
fi
ninja -C "$build" "$@"
