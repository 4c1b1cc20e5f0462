#!/usr/bin/env bash
# Builds the session server and runs it in the foreground with -local. It stops on 'q'
# (then Enter), Ctrl+C or SIGTERM. It runs in build/server, so its log folder
# GatherwellLogs lands there, outside the sources.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
ninja -C build/release GatherwellServer
mkdir -p build/server
cd build/server
exec ../release/GatherwellServer -local "$@"
