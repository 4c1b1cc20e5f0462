#!/usr/bin/env bash
# Builds the session server and runs it in the foreground with -local.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
if ! ninja -C build/release -t targets all 2>/dev/null | grep -q '^GatherwellServer:'; then
  echo "GatherwellServer is not built yet: the session server has not been written so far."
  exit 1
fi
ninja -C build/release GatherwellServer
exec build/release/GatherwellServer -local "$@"
