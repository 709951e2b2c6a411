#!/usr/bin/env bash
# Sets everything up, builds what the demonstration needs and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/demo"
bash "$root/scripts/install-deps.sh"
# A folder of its own, optimised and in batches like scripts/build.sh, with
# the tests, benchmarks and Python module left out: those options stay in
# this folder's cache, not in the one scripts/test.sh builds.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DZK_UNITY_BUILD=ON -DZK_BUILD_TESTS=OFF -DZK_BUILD_BENCH=OFF -DZK_BUILD_PYTHON=OFF
# The demonstration over an emulated card: there is no NPU on this machine.
cmake --build "$build" --target zk_demo_emulated
"$build/examples/zk_demo_emulated"
