#!/usr/bin/env bash
# Builds the Debian packages: gatherwell-server, libgatherwell-client,
# libgatherwell-client-dev and gatherwell-client-cli, from a Release build with the
# prefix /usr.
#
#   bash tools/build-packages.sh [BUILD_DIR]      (default build/package)
#
# The .deb files land in BUILD_DIR/packages/. Only what the packages hold is built, with
# ccache when it is there. The file names that the programs carry (in their log lines)
# are relative to the source folder, so that no build path is shipped.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/package}
jobs=${GW_JOBS:-$(nproc)}

bash tools/install-deps.sh
source=$(pwd)
mkdir -p "$dir"
binary=$(cd "$dir" && pwd)
launcher=()
if command -v ccache > /dev/null; then
  # Paths under the sources hash alike from any build folder.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$source}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
maps="-ffile-prefix-map=$source/="
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_C_FLAGS=$maps" "-DCMAKE_CXX_FLAGS=$maps" "${launcher[@]}" > "$dir/configure.log" ||
  { cat "$dir/configure.log"; exit 1; }
ninja -C "$dir" -j"$jobs" gw_installed_targets
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB -B "$binary/packages" > cpack.log) || { cat "$dir/cpack.log"; exit 1; }
ls "$dir"/packages/*.deb
