#!/usr/bin/env bash
# Checks the Debian packages as a user meets them:
#
#   bash tools/check-packages.sh BUILD_DIR [SECOND_BUILD_DIR]
#
# BUILD_DIR is a folder that tools/build-packages.sh filled (its packages/ and, built by
# target gw_engine_package, its EnginePackage/). From the files alone: what each package
# holds (no build path, nothing of the tests) and the Debian packages it depends on;
# with SECOND_BUILD_DIR, that a second build gives the same file lists, dependencies and
# library SONAME.
#
# Then, as root, in a throwaway root (an overlay over this machine's own files in a
# private mount namespace, with the sources hidden and nothing written below it), it
# installs the packages with dpkg, runs their maintainer scripts, checks the unit with
# systemd-analyze, boots the root with systemd-nspawn (private network: loopback only)
# so that systemd starts the installed server with its unit, and then: the engine-project
# folder's assembly and plug-in work on their own; a C# consumer compiled against the
# installed assembly alone runs with the runtime packages; a C++ consumer outside the
# sources (Tests/Install/Consumer) builds with find_package(Gatherwell) and with
# `pkg-config --static` alone, and each shares a value with the C# one through the
# installed server; the service comes back after a crash, stops within its stop timeout
# and leaves its log closed, having written nothing outside its state folder; the
# packages purge cleanly. Where systemd cannot run, the server is started the way the
# unit does instead: as its user, in its state folder, with its environment and its
# file-system protections (read-only system, private /tmp, no /home), stopped with
# SIGTERM; GW_CHECK_WITHOUT_SYSTEMD=1 takes that way where systemd could run too.
#
# Each check prints "check ok: NAME", "check FAILED: NAME" or "check skipped: NAME"; the
# last line reads "N passed, N failed, N skipped". The exit status is 0 when none failed.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--fresh-root" ]; then
  inside=1
  shift
else
  inside=0
fi
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [SECOND_BUILD_DIR]" >&2; exit 2; }
source_dir=$(pwd)
build=$(cd "$1" && pwd) || exit 2
again=""
if [ $# -ge 2 ] && [ -n "$2" ]; then
  again=$(cd "$2" && pwd) || exit 2
fi
work=$build/check
results=$work/results
package_names=(gatherwell-server libgatherwell-client libgatherwell-client-dev gatherwell-client-cli)
engine_name=com.gatherwell.sharing

# --- Results -----------------------------------------------------------------------------
check_count=0
# check NAME COMMAND...: runs the command with its output in a log of its own; its status
# is the check's.
check() {
  local name=$1; shift
  check_count=$((check_count + 1))
  local log=$work/logs/$(printf "%02d" $check_count)-$(echo "$name" | tr -c 'A-Za-z0-9\n' '-' | cut -c1-60).log
  if "$@" > "$log" 2>&1; then
    echo "check ok: $name"
    echo "ok" >> "$results"
  else
    echo "check FAILED: $name"
    tail -n 30 "$log" | sed 's/^/    /'
    echo "FAILED $name (see $log)" >> "$results"
  fi
}
skip() {
  echo "check skipped: $1"
  echo "skipped" >> "$results"
}

# --- The files ---------------------------------------------------------------------------
deb_of() {
  local dir=$1 name=$2
  local found=("$dir"/packages/"${name}"_*.deb)
  [ -f "${found[0]}" ] && [ ${#found[@]} -eq 1 ] && echo "${found[0]}"
}

# The paths a package installs, one a line, sorted.
file_list() {
  dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort
}

# Files each package must have (patterns for grep -x) and the packages it must depend on.
expected_files() {
  case $1 in
    gatherwell-server) printf '%s\n' /usr/bin/GatherwellServer /usr/lib/systemd/system/gatherwell-server.service ;;
    libgatherwell-client) printf '%s\n' '/usr/lib/[^/]*/libGatherwellClient\.so\.1' '/usr/lib/[^/]*/libGatherwellClient\.so\.1\.[0-9.]*' ;;
    libgatherwell-client-dev)
      printf '%s\n' '/usr/lib/[^/]*/libGatherwellClient\.so' '/usr/lib/[^/]*/libGatherwellClientStatic\.a' \
        '/usr/lib/[^/]*/pkgconfig/gatherwell-client\.pc' '/usr/lib/[^/]*/cmake/Gatherwell/GatherwellConfig\.cmake' \
        '/usr/lib/[^/]*/cmake/Gatherwell/GatherwellConfigVersion\.cmake' '/usr/include/gatherwell/Public/SharingManager\.h' \
        '/usr/include/gatherwell/Public/Utils/Mutex\.h' ;;
    gatherwell-client-cli) printf '%s\n' /usr/share/gatherwell/managed/Lumenfold.Sharing.dll /usr/share/gatherwell/managed/Lumenfold.Sharing.dll.config ;;
  esac
}
expected_depends() {
  case $1 in
    gatherwell-server) echo "adduser libc6 libenet7 libcpprest2.10 libsodium23" ;;
    libgatherwell-client) echo "libc6 libenet7 libcpprest2.10 libsodium23 libzxing2 libzint2.11" ;;
    libgatherwell-client-dev) echo "libgatherwell-client libenet-dev libsodium-dev libspeex-dev libspeexdsp-dev libcpprest-dev libzxing-dev libzint-dev pkgconf" ;;
    gatherwell-client-cli) echo "libgatherwell-client mono-runtime libmono-corlib4.5-cil" ;;
  esac
}

check_files() {
  local name=$1 deb=$2
  local list=$work/$name.files
  file_list "$deb" > "$list"
  cat "$list"
  local bad=0 pattern
  while IFS= read -r pattern; do
    grep -qx "$pattern" "$list" || { echo "missing: $pattern"; bad=1; }
  done < <(expected_files "$name")
  # Nothing of a build folder or of the tests.
  if grep -nE "$source_dir|$build|/build/|CMakeFiles|_CPack|/Tests/|[Tt]est|gtest|gmock|Fixture|Bench|Fuzz" "$list"; then
    echo "these paths come from a build or the tests"
    bad=1
  fi
  # No file in it names the sources or the build folder.
  local unpacked=$work/unpacked/$name
  rm -rf "$unpacked" && mkdir -p "$unpacked" && dpkg-deb -x "$deb" "$unpacked" || return 1
  if grep -rlaF -e "$source_dir" -e "$build" "$unpacked"; then
    echo "these files carry a build path"
    bad=1
  fi
  return $bad
}

check_depends() {
  local name=$1 deb=$2
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  local bad=0 wanted
  for wanted in $(expected_depends "$name"); do
    echo ", $depends" | grep -qE "(,|\|) $wanted( |,|$)" || { echo "does not depend on $wanted"; bad=1; }
  done
  return $bad
}

soname_of() {
  local unpacked=$1
  local library
  library=$(find "$unpacked" -name 'libGatherwellClient.so.*.*' -type f | head -n 1)
  [ -n "$library" ] && readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p'
}

check_soname() {
  local soname
  soname=$(soname_of "$work/unpacked/libgatherwell-client")
  echo "SONAME: $soname"
  [ "$soname" = "libGatherwellClient.so.1" ] &&
    [ "$(readlink "$work"/unpacked/libgatherwell-client/usr/lib/*/libGatherwellClient.so.1)" != "" ] &&
    [ "$(readlink "$work"/unpacked/libgatherwell-client-dev/usr/lib/*/libGatherwellClient.so)" = "$soname" ]
}

# The second build: the same file lists, dependencies and SONAME.
check_again() {
  local bad=0 name first second
  for name in "${package_names[@]}"; do
    first=$(deb_of "$build" "$name") && second=$(deb_of "$again" "$name") || { echo "$name: missing"; bad=1; continue; }
    diff <(file_list "$first") <(file_list "$second") || { echo "$name: the file lists differ"; bad=1; }
    [ "$(dpkg-deb -f "$first" Depends Version)" = "$(dpkg-deb -f "$second" Depends Version)" ] ||
      { echo "$name: the dependencies or versions differ"; bad=1; }
  done
  local unpacked=$work/unpacked-again
  rm -rf "$unpacked" && mkdir -p "$unpacked" && dpkg-deb -x "$(deb_of "$again" libgatherwell-client)" "$unpacked"
  local one two
  one=$(soname_of "$work/unpacked/libgatherwell-client")
  two=$(soname_of "$unpacked")
  echo "SONAME: $one and $two"
  [ -n "$one" ] && [ "$one" = "$two" ] || bad=1
  return $bad
}

# --- The throwaway root ------------------------------------------------------------------
root=$work/root
unit_path=/usr/lib/systemd/system/gatherwell-server.service
plain_env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8)
inroot() { chroot "$root" "${plain_env[@]}" "$@"; }
# A key of the installed unit's [Service] section, its last value.
unit_value() { sed -n "s/^$1=//p" "$root$unit_path" | tail -n 1; }
# The server's access key, which the package makes and the unit passes with -key-file.
key_file() { echo "/var/lib/$(unit_value StateDirectory)/access.key"; }

# The key file: made at installation, the service user's alone; the unit names it, and
# the server says in its log that connections need it.
check_key_file() {
  local user key log
  user=$(unit_value User)
  key=$(key_file)
  inroot stat -c '%U:%G %a %s' "$key" || return 1
  [ "$(inroot stat -c '%U %a %s' "$key")" = "$user 600 45" ] || return 1
  unit_value ExecStart | grep -q -- "-key-file $key" || { echo "ExecStart does not pass $key"; return 1; }
  log=$(ls "$root/var/lib/$(unit_value StateDirectory)"/GatherwellLogs/SessionServer_*.txt 2> /dev/null | head -n 1)
  [ -n "$log" ] && grep -q "Connections need the access key" "$log"
}

container=""     # the systemd-nspawn process, when systemd runs the service
container_init=""
emulated=""      # the server's process, when it is started the way the unit does
# Runs a command where the server is reachable: inside the container, or in the root.
innet() {
  if [ -n "$container_init" ]; then
    nsenter -t "$container_init" -a "${plain_env[@]}" "$@"
  else
    inroot "$@"
  fi
}
insystemd() { timeout 120 nsenter -t "$container_init" -a "${plain_env[@]}" "$@"; }

make_root() {
  mkdir -p "$root" "$work/layer"
  mount -t tmpfs tmpfs "$work/layer" || return 1
  mkdir -p "$work/layer/upper" "$work/layer/work"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" "$root" || return 1
  mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && mount --rbind /sys "$root/sys" || return 1
  local folder
  for folder in tmp run var/tmp; do
    mount -t tmpfs tmpfs "$root/$folder" || return 1
  done
  # What the checks use, copied in; then the sources and the build folders disappear.
  # Not under /tmp, which systemd-nspawn replaces in the container.
  local stage=$root/srv/check
  mkdir -p "$stage/debs" "$stage/engine"
  for name in "${package_names[@]}"; do cp "$(deb_of "$build" "$name")" "$stage/debs/" || return 1; done
  cp -r Tests/Install/. "$stage/" && cp -r "$build/EnginePackage/$engine_name" "$stage/engine/" || return 1
  for folder in "$source_dir" "$build" ${again:+"$again"}; do
    [ -d "$root$folder" ] && { mount -t tmpfs -o ro tmpfs "$root$folder" || return 1; }
  done
  [ ! -e "$root$source_dir/tools/check-packages.sh" ]
}

install_packages() {
  local name files=()
  for name in "$@"; do files+=(/srv/check/debs/"$(basename "$(deb_of "$build" "$name")")"); done
  inroot dpkg -i "${files[@]}"
}

check_service_user() {
  local user state entry
  user=$(unit_value User)
  state=/var/lib/$(unit_value StateDirectory)
  entry=$(inroot getent passwd "$user") || { echo "no user $user"; return 1; }
  echo "$entry"
  IFS=: read -r _ _ uid _ _ home shell <<< "$entry"
  [ "$uid" -lt 1000 ] && [ "$home" = "$state" ] && [[ $shell == */nologin || $shell == */false ]] || return 1
  inroot stat -c '%U:%G %a' "$state"
  [ "$(inroot stat -c '%U %a' "$state")" = "$user 750" ] || return 1
  # Enabled: systemd starts it at boot.
  ls -l "$root"/etc/systemd/system/multi-user.target.wants/gatherwell-server.service
}

check_unit_verifies() {
  local output
  output=$(inroot systemd-analyze verify "$unit_path" 2>&1)
  local status=$?
  echo "$output"
  [ $status -eq 0 ] && ! echo "$output" | grep -q "gatherwell-server"
}

check_exposure() {
  inroot systemd-analyze security --offline=true "$unit_path" || return 1
  local level
  level=$(inroot systemd-analyze security --offline=true "$unit_path" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "exposure: $level"
  echo "exposure level of gatherwell-server.service: $level" > "$work/exposure"
  [ -n "$level" ] && awk -v level="$level" 'BEGIN { exit !(level <= 2.0) }'
}

port_bound() { innet ss -Hlun "sport = :20602" | grep -q 20602; }

wait_for() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

ensure_dev() { mountpoint -q "$root/dev" || mount --rbind /dev "$root/dev"; }

# Boots the root with systemd, up to the service and what it needs: the services of this
# machine's own, which the root has too, stay off.
boot_container() {
  # systemd wants the unified cgroup hierarchy; a machine with only the legacy ones gets
  # one of its own in this mount namespace.
  if [ "$(stat -fc %T /sys/fs/cgroup)" != cgroup2fs ]; then
    mount -t cgroup2 none /sys/fs/cgroup || return 1
  fi
  # systemd-nspawn keeps its state under /run, which is this namespace's own.
  mount -t tmpfs tmpfs /run || return 1
  # systemd-nspawn makes /dev itself, in an empty folder; the chroot's comes back after.
  umount -R "$root/dev" || return 1
  systemd-nspawn -D "$root" --boot --private-network --machine=gatherwell-check --register=no --keep-unit --link-journal=no \
    --console=pipe -q -- --unit=gatherwell-server.service > "$work/container.log" 2>&1 < /dev/null &
  container=$!
  local deadline=$((SECONDS + 30))
  until container_init=$(pgrep -P "$container" -x systemd); do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$container" 2> /dev/null; then
      cat "$work/container.log"
      return 1
    fi
    sleep 0.2
  done
  # Its mounts are its own from here on: the chroot gets its /dev back.
  ensure_dev || return 1
  wait_for 60 system_up || {
    insystemd systemctl is-system-running; insystemd systemctl list-jobs --no-pager; return 1; }
  echo "system: $(insystemd systemctl is-system-running)"
}

system_up() {
  local state
  state=$(insystemd systemctl is-system-running 2> /dev/null)
  [ "$state" = running ] || [ "$state" = degraded ]
}

stop_container() {
  [ -n "$container" ] || return 0
  insystemd systemctl poweroff > /dev/null 2>&1 || kill "$container" 2> /dev/null
  local deadline=$((SECONDS + 60))
  while kill -0 "$container" 2> /dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  kill -9 "$container" 2> /dev/null
  wait "$container" 2> /dev/null
  container=""
  container_init=""
}

# Starts the server as the unit does, without systemd: its user and group, its state
# folder as working folder, its umask and environment, the system read-only but for the
# state folder, a private /tmp, no /home, no new privileges and no capabilities.
start_like_the_unit() {
  local user group state mode wd exec_start umask environment
  user=$(unit_value User)
  group=$(unit_value Group)
  state=/var/lib/$(unit_value StateDirectory)
  mode=$(unit_value StateDirectoryMode)
  wd=$(unit_value WorkingDirectory | sed 's|%S|/var/lib|')
  exec_start=$(unit_value ExecStart)
  umask=$(unit_value UMask)
  environment=$(sed -n 's/^Environment=//p' "$root$unit_path" | tr '\n' ' ')
  echo "as $user:$group in $wd, umask $umask: $exec_start $environment"
  inroot install -d -o "$user" -g "$group" -m "${mode:-0755}" "$state" || return 1
  unshare -m --propagation private bash -c '
    root=$1 state=$2; shift 2
    mount --bind "$root$state" "$root$state" &&
      mount -o remount,bind,ro "$root" &&
      mount -t tmpfs tmpfs "$root/tmp" && mount -t tmpfs tmpfs "$root/var/tmp" &&
      mount -t tmpfs -o ro tmpfs "$root/home" && mount -t tmpfs -o ro tmpfs "$root/root" &&
      exec chroot "$root" "$@"' - "$root" "$state" \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin $environment sh -c \
    "umask ${umask:-0022} && cd '$wd' && exec setpriv --reuid='$user' --regid='$group' --init-groups --no-new-privs --inh-caps=-all --bounding-set=-all $exec_start" \
    > "$work/server.out" 2>&1 < /dev/null &
  emulated=$!
}

check_service_started() {
  if [ -n "$container_init" ]; then
    wait_for 30 insystemd systemctl is-active --quiet gatherwell-server || {
      insystemd systemctl status gatherwell-server --no-pager; return 1; }
    insystemd systemctl status gatherwell-server --no-pager
  fi
  wait_for 30 port_bound || { cat "$work/server.out" 2> /dev/null; return 1; }
  innet ss -Hlun
}

check_engine_folder() {
  local folder=/srv/check/engine/$engine_name
  find "$root$folder" | sed "s|^$root||"
  [ -f "$root$folder/Runtime/Lumenfold.Sharing.dll" ] &&
    [ -f "$root$folder/Runtime/Plugins/Linux/x86_64/libGatherwellClient.so" ] || return 1
  # The manifest: the fields an engine's package manager reads.
  cat > "$work/manifest.cmake" <<'EOF'
file(READ "${MANIFEST}" manifest)
foreach(key name version displayName description unity)
  string(JSON value ERROR_VARIABLE error GET "${manifest}" ${key})
  if(error OR value STREQUAL "")
    message(FATAL_ERROR "package.json: no ${key}")
  endif()
endforeach()
string(JSON name GET "${manifest}" name)
string(JSON version GET "${manifest}" version)
if(NOT name STREQUAL NAME OR NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "package.json: name ${name}, version ${version}")
endif()
EOF
  cmake -DMANIFEST="$root$folder/package.json" -DNAME="$engine_name" -P "$work/manifest.cmake" || return 1
  # An application of the folder alone: its assembly, and its plug-in found by name.
  inroot mcs -nologo -out:/srv/check/EngineConsumer.exe -r:$folder/Runtime/Lumenfold.Sharing.dll \
    /srv/check/ManagedConsumer.cs || return 1
  innet env MONO_PATH=$folder/Runtime LD_LIBRARY_PATH=$folder/Runtime/Plugins/Linux/x86_64 \
    timeout 90 mono /srv/check/EngineConsumer.exe create EngineFolder "$(key_file)"
}

check_managed_runtime() {
  inroot mcs -nologo -out:/srv/check/ManagedConsumer.exe -r:/usr/share/gatherwell/managed/Lumenfold.Sharing.dll \
    /srv/check/ManagedConsumer.cs || return 1
  innet env MONO_PATH=/usr/share/gatherwell/managed timeout 90 mono /srv/check/ManagedConsumer.exe create RuntimeOnly \
    "$(key_file)"
}

check_headers() {
  local source=/srv/check/AllHeaders.cpp
  (cd "$root/usr/include/gatherwell" && find Public -name '*.h' | sort | sed 's/.*/#include "&"/') > "$root$source"
  wc -l < "$root$source"
  inroot g++ -std=c++17 -fsyntax-only -I/usr/include/gatherwell "$source"
}

check_cmake_consumer() {
  inroot cmake -S /srv/check/Consumer -B /srv/check/consumer-cmake -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    inroot ninja -C /srv/check/consumer-cmake
}

check_pkgconfig_consumer() {
  inroot sh -c 'mkdir -p /srv/check/consumer-pc && set -x &&
    c++ -std=c++17 -O2 -o /srv/check/consumer-pc/gatherwell-consumer /srv/check/Consumer/Consumer.cpp \
      $(pkg-config --static --cflags --libs gatherwell-client)'
}

# The C++ consumer creates the session and the C# one joins it; each sees the other's value.
check_sharing() {
  local program=$1 session=$2
  innet timeout 90 "$program" "$session" 127.0.0.1 "$(key_file)" &
  local native=$!
  innet env MONO_PATH=/usr/share/gatherwell/managed timeout 90 mono /srv/check/ManagedConsumer.exe join "$session" \
    "$(key_file)"
  local managed=$?
  wait $native
  local status=$?
  echo "C++ consumer: $status, C# consumer: $managed"
  [ $status -eq 0 ] && [ $managed -eq 0 ]
}

main_pid() { insystemd systemctl show -P MainPID gatherwell-server; }
crashed_pid=""
restarted() {
  local pid
  pid=$(main_pid)
  [ "${pid:-0}" -gt 0 ] && [ "$pid" != "$crashed_pid" ]
}

check_restart() {
  crashed_pid=$(main_pid)
  insystemd systemctl kill --signal=SIGSEGV gatherwell-server || return 1
  local restart
  restart=$(unit_value RestartSec)
  wait_for $((${restart:-1} + 30)) restarted || { insystemd systemctl status gatherwell-server --no-pager; return 1; }
  echo "main process $crashed_pid, then $(main_pid)"
  wait_for 30 port_bound
}

check_stop() {
  local timeout started elapsed
  timeout=$(unit_value TimeoutStopSec)
  started=$SECONDS
  if [ -n "$container_init" ]; then
    insystemd systemctl stop gatherwell-server || return 1
    elapsed=$((SECONDS - started))
    insystemd systemctl show -p Result -p ExecMainCode -p ExecMainStatus gatherwell-server
    # Result=timeout would mean that systemd had to kill it.
    [ "$(insystemd systemctl show -P Result gatherwell-server)" = success ] &&
      [ "$(insystemd systemctl show -P ExecMainStatus gatherwell-server)" = 0 ] || return 1
    insystemd journalctl -u gatherwell-server -o cat --no-pager > "$work/server.out"
  else
    kill -TERM "$emulated"
    while kill -0 "$emulated" 2> /dev/null && [ $((SECONDS - started)) -le "$timeout" ]; do sleep 0.1; done
    elapsed=$((SECONDS - started))
    kill -0 "$emulated" 2> /dev/null && { echo "still running after ${timeout}s"; kill -9 "$emulated"; return 1; }
    wait "$emulated"
    local status=$?
    echo "exit status $status"
    [ $status -eq 0 ] || return 1
  fi
  echo "stopped in about ${elapsed}s (stop timeout ${timeout}s)"
  [ "$elapsed" -le "$timeout" ] || return 1
  # The log: in the state folder, the service user's, whole, and closed: its last line
  # ends, and the line that ends the logging session (written once the file is closed)
  # reached the standard output.
  local user state log
  user=$(unit_value User)
  state=/var/lib/$(unit_value StateDirectory)
  log=$(ls "$root$state"/GatherwellLogs/SessionServer_*.txt 2> /dev/null | head -n 1)
  [ -n "$log" ] || { echo "no log in $state/GatherwellLogs"; return 1; }
  ls -l "$log"
  [ "$(inroot stat -c %U "${log#"$root"}")" = "$user" ] && grep -q "Logging Session Began" "$log" &&
    [ "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" = '\n' ] &&
    grep -q "Logging Session Ended" "$work/server.out"
}

# Nothing the service user owns lies outside its state folder.
check_wrote_only_state() {
  local user uid state
  user=$(unit_value User)
  uid=$(inroot id -u "$user")
  state=/var/lib/$(unit_value StateDirectory)
  local outside
  outside=$(find "$work/layer/upper" -uid "$uid" | sed "s|^$work/layer/upper||" | grep -v "^$state\(/\|$\)")
  echo "${outside:-nothing outside $state}"
  [ -z "$outside" ]
}

check_purge() {
  local state
  state=/var/lib/$(unit_value StateDirectory)
  inroot dpkg --purge "${package_names[@]}" || return 1
  local left
  left=$(cd "$root" && ls -d usr/bin/GatherwellServer ".$unit_path" ".$state" usr/include/gatherwell \
    usr/share/gatherwell usr/lib/*/libGatherwellClient* 2> /dev/null)
  echo "${left:-nothing left}"
  [ -z "$left" ]
}

fresh_root_checks() {
  if ! make_root > "$work/logs/root.log" 2>&1; then
    cat "$work/logs/root.log"
    echo "check FAILED: a throwaway root with the sources hidden (see $work/logs/root.log)"
    echo "FAILED a throwaway root" >> "$results"
    return
  fi
  check "gatherwell-server installs, with its user" install_packages gatherwell-server
  check "the service user is a system user, its home the state folder; the unit is enabled" check_service_user
  check "the unit passes systemd-analyze verify" check_unit_verifies
  check "the unit's exposure level is at most 2.0 (systemd-analyze security)" check_exposure

  if innet ss -Hlun "sport = :20602" | grep -q 20602; then
    echo "check FAILED: port 20602 is taken on this machine"
    echo "FAILED port 20602 is taken" >> "$results"
    return
  fi
  if [ -z "${GW_CHECK_WITHOUT_SYSTEMD:-}" ] && boot_container > "$work/logs/container.log" 2>&1; then
    echo "systemd runs the root (systemd-nspawn); it starts the service"
  else
    [ -z "${GW_CHECK_WITHOUT_SYSTEMD:-}" ] && tail -n 20 "$work/logs/container.log"
    stop_container
    ensure_dev
    echo "systemd cannot run here: the server is started the way its unit does"
    start_like_the_unit > "$work/logs/start.log" 2>&1
  fi
  check "the service starts and binds UDP port 20602" check_service_started
  check "the service's access key was made at installation, is its user's alone, and is in use" check_key_file

  check "the engine-project folder's assembly and plug-in work on their own" check_engine_folder
  check "libgatherwell-client and gatherwell-client-cli install" install_packages libgatherwell-client gatherwell-client-cli
  check "a C# consumer built against the installed assembly runs with the runtime packages" check_managed_runtime
  check "libgatherwell-client-dev installs" install_packages libgatherwell-client-dev
  check "the installed headers compile with nothing but themselves" check_headers
  check "the C++ consumer builds with find_package(Gatherwell)" check_cmake_consumer
  check "the C++ consumer builds with pkg-config --static alone" check_pkgconfig_consumer
  check "the CMake-built C++ consumer and the C# one share values through the installed server" \
    check_sharing /srv/check/consumer-cmake/gatherwell-consumer CMakeConsumer
  check "the pkg-config-built C++ consumer and the C# one share values through the installed server" \
    check_sharing /srv/check/consumer-pc/gatherwell-consumer PkgConfigConsumer
  if [ -n "$container_init" ]; then
    check "the service comes back after a crash" check_restart
  else
    skip "the service comes back after a crash (needs systemd)"
  fi
  check "the server stops on SIGTERM within the stop timeout and leaves its log closed" check_stop
  check "the server wrote nothing outside its state folder" check_wrote_only_state
  stop_container
  check "the packages purge cleanly" check_purge
}

if [ $inside -eq 1 ]; then
  check_count=50
  fresh_root_checks
  exit 0
fi

# --- Outside: the files, then the root in a mount namespace of its own -------------------
rm -rf "$work"
mkdir -p "$work/logs"
: > "$results"
all_there=1
for name in "${package_names[@]}"; do
  deb=$(deb_of "$build" "$name") || { check "$name is built" false; all_there=0; continue; }
  echo "$name: $(basename "$deb"), $(stat -c %s "$deb") bytes"
  check "$name: its files, with no build path and nothing of the tests" check_files "$name" "$deb"
  check "$name: the Debian packages it depends on" check_depends "$name" "$deb"
done
if [ $all_there -eq 1 ]; then
  check "libGatherwellClient's SONAME and links" check_soname
  if [ -n "$again" ]; then
    check "a second build gives the same file lists, dependencies and SONAME" check_again
  fi
  if [ "$(id -u)" -ne 0 ]; then
    check "the checks in a throwaway root run as root" false
  else
    unshare -m --propagation private bash "$0" --fresh-root "$build" "$again"
    [ -f "$work/exposure" ] && cat "$work/exposure"
  fi
fi

passed=$(grep -c '^ok' "$results")
failed=$(grep -c '^FAILED' "$results")
skipped=$(grep -c '^skipped' "$results")
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
