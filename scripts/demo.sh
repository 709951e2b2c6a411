#!/usr/bin/env bash
# Sets everything up and runs the demonstration program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build/release" -DZK_BUILD_BENCH=OFF
"$root/build/release/examples/zk_demo"
