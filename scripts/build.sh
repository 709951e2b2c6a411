#!/usr/bin/env bash
# Configures and builds into a build folder, optimised and in batches (one
# pass from a clean tree: see ZK_UNITY_BUILD). Later arguments override.
#   scripts/build.sh [BUILD_DIR] [extra CMake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build/release"}
shift || true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DZK_UNITY_BUILD=ON "$@"
cmake --build "$build"
