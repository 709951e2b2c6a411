#!/usr/bin/env bash
# Sets everything up and runs the demonstration program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build/release" -DZK_BUILD_BENCH=OFF
# The demonstration over an emulated card: there is no NPU on this machine.
"$root/build/release/examples/zk_demo_emulated"
