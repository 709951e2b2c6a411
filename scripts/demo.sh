#!/usr/bin/env bash
# Sets everything up, builds what the demonstration needs and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/demo"
bash "$root/scripts/install-deps.sh"
# A folder of its own, optimised and in batches like scripts/build.sh, with
# the benchmarks left out: those options stay in this folder's cache, not in
# the one scripts/test.sh builds. Only the two programs below are built.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DZK_UNITY_BUILD=ON -DZK_BUILD_TESTS=ON -DZK_BUILD_BENCH=OFF -DZK_BUILD_PYTHON=ON
# The demonstration over an emulated card: there is no NPU on this machine.
# The Python example needs the card too, so it runs on the test-only build
# of the module, the one that can put an emulated card in place.
cmake --build "$build" --target zk_demo_emulated zk_python_testing_module
"$build/examples/zk_demo_emulated"
PYTHONPATH="$build/lib/testing" /usr/bin/python3 "$root/examples/infer_from_python.py"
