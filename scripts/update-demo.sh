#!/usr/bin/env bash
# An application update from start to end, to watch. Builds the three programs and installs
# them in a scratch folder as the suite's installer would: under a scratch Program Files
# folder, with the lock file, the first installed manifest and the installer's registry
# entries in a scratch machine-wide registry. Signs a newer release with a key made for this
# run and serves it from a loopback HTTPS server whose certificate is made here too; only
# builds with testing hooks trust them (ZYR_TEST_UPDATE_SIGNING_KEY, ZYR_TEST_UPDATE_SERVERS,
# ZYR_TEST_UPDATE_CA). The installed configurator finds the release, downloads it and, on
# "Update and restart", hands it to the installed updater, which installs it and starts the
# configurator again, which now says it is 26.2.1: release 2 carries the configurator and the
# viewer that a build with testing hooks makes a second time with that version (next-release/).
# Settings, registry and temporary files all stay in the scratch folder;
# the installation is the user's own, so the updater needs no elevation (as root too).
# Without a display it runs on a virtual X server, unattended.
#
#   ZYR_BUILD_DIR     build directory (default: build, as run.sh)
#   ZYR_NO_BUILD=1    use the programs already built there
#   ZYR_JOBS          parallel build jobs (default: every processor)
#   ZYR_UNATTENDED=1  "Update and restart" is pressed 3 s after the update is ready, and the
#                     restarted configurator is ended once the installation was checked
#   ZYR_WORK_DIR      scratch folder to use (absent or empty) and keep; by default a new one
#                     is made and removed at the end
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${ZYR_BUILD_DIR:-build}
python=${ZYR_PYTHON:-/usr/bin/python3}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running on a virtual X server, unattended."
  export ZYR_UNATTENDED=1
  exec bash "$root/tests/configurator/xvfb.sh" bash "$root/scripts/update-demo.sh" "$@"
fi
unattended=${ZYR_UNATTENDED:-}

fail() {
  echo "update-demo.sh: $*" >&2
  exit 1
}

if [ -z "${ZYR_NO_BUILD:-}" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYR_BUILD_TESTS=ON
  cmake --build "$build_dir" --parallel "${ZYR_JOBS:-$(nproc)}" \
    --target zyr_configurator zyr_viewer zyr_updater zyr_configurator_next zyr_viewer_next
fi
grep -qx 'ZYR_BUILD_TESTS:BOOL=ON' "$build_dir/CMakeCache.txt" 2>/dev/null \
  || fail "$build_dir is not a build with testing hooks: it trusts only the release key and servers."
programs=("$build_dir/configurator/Quarvel.exe" "$build_dir/viewer/ZYRLogViewer.exe" "$build_dir/updater/ZYRUpdater.exe")
# Release 2's applications: the same sources, saying they are 26.2.1.
next_programs=("$build_dir/next-release/Quarvel.exe" "$build_dir/next-release/ZYRLogViewer.exe")
for program in "${programs[@]}" "${next_programs[@]}"; do
  [ -x "$program" ] || fail "$program is not built."
done
grep -qx 'ZYR_NEXT_RELEASE_VERSION:STRING=26.2.1' "$build_dir/CMakeCache.txt" \
  || fail "$build_dir makes its next-release programs with another version than release 2's 26.2.1."

if [ -n "${ZYR_WORK_DIR:-}" ]; then
  mkdir -p "$ZYR_WORK_DIR"
  [ -z "$(ls -A "$ZYR_WORK_DIR")" ] || fail "ZYR_WORK_DIR $ZYR_WORK_DIR is not empty."
  work=$(cd "$ZYR_WORK_DIR" && pwd)
  keep=1
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/zyr-update-demo-XXXXXX")
  keep=
fi
install="$work/Program Files/ZYR Suite"
release="$work/release"
site="$work/server"
channel="$site/updates/windows/suite"
registry="$work/registry"

server=
first=
restarted=
# Every program of this run started from the scratch folder: the configurators, the watcher
# copy, the updater's launcher and worker.
stop_ours() {
  local proc exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case "$exe" in
      "$work"/*) kill "${proc#/proc/}" 2>/dev/null || true ;;
    esac
  done
}
cleanup() {
  local status=$?
  stop_ours
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  if [ -n "$keep" ] || [ "$status" -ne 0 ]; then
    echo "The scratch folder stays: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

sha256() { sha256sum "$1" | cut -d' ' -f1; }

# The body of a suite manifest: sequence, version, notes text, then the folder whose files
# the release holds (every regular file, by its path inside the folder).
manifest_body() {
  local sequence=$1 version=$2 notes=$3 dir=$4 path
  printf 'ZYRUPDATER/1\nproduct=zyr-suite-windows-x64\nsequence=%s\nexpires=%s\n' \
    "$sequence" "$(($(date +%s) + 7 * 86400))"
  printf 'version=%s\nviewerVersion=%s\nruntime=14.40.33810.0\nnotes=%s\n' \
    "$version" "$version" "$(printf '%s' "$notes" | base64 -w 0)"
  (cd "$dir" && find . -type f -printf '%P\n' | LC_ALL=C sort) | while IFS= read -r path; do
    printf 'file\t%s\t%s\t%s\n' "$(stat -c %s "$dir/$path")" "$(sha256 "$dir/$path")" "$path"
  done
}

# A signed manifest: the RSA-PSS signature (SHA-256, 32-byte salt) in Base64, then the body.
sign_manifest() { # body output
  openssl dgst -sha256 -sign "$work/keys/release-key.pem" -sigopt rsa_padding_mode:pss \
    -sigopt rsa_pss_saltlen:32 -out "$work/keys/signature" "$1"
  { openssl base64 -A -in "$work/keys/signature"; printf '\n'; cat "$1"; } >"$2"
}

# One value into a key file of the registry: a line of name, type and value separated by TABs,
# backslashes doubled.
registry_value() { # key name type value
  local file="$registry/$1.key"
  mkdir -p "$(dirname "$file")"
  printf '%s\t%s\t%s\n' "$2" "$3" "${4//\\/\\\\}" >>"$file"
}
uninstall_key='Software/Microsoft/Windows/CurrentVersion/Uninstall/{3C7E52A9-6B1D-4E80-9F24-D08B7A1C65E3}_is1'
runtime_key='SOFTWARE/Microsoft/VisualStudio/14.0/VC/Runtimes/x64'

# The title of the configurator's main window that process pid shows, as the X server has it;
# fails while it shows none.
window_title() { # pid
  local id title
  [ -n "${DISPLAY:-}" ] || return 1
  for id in $(xwininfo -root -tree 2>/dev/null | awk '$1 ~ /^0x/ && $2 != "(has" { print $1 }'); do
    [ "$(xprop -id "$id" -notype _NET_WM_PID 2>/dev/null)" = "_NET_WM_PID = $1" ] || continue
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    title=$(xprop -id "$id" -notype _NET_WM_NAME 2>/dev/null | sed -n 's/^_NET_WM_NAME = "\(.*\)"$/\1/p')
    case "$title" in
      Quarvel\ *) printf '%s\n' "$title" && return 0 ;;
    esac
  done
  return 1
}

wait_until() { # seconds command...
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 10; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

echo "Scratch folder: $work"
mkdir -p "$work/keys" "$work/tls" "$work/tmp" "$work/home" "$release" "$channel/blobs"

# The release key of this run, and the public key blob the programs verify with.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$work/keys/release-key.pem" 2>/dev/null
signing_key=$("$python" "$root/update/core/tools/cngpublicblob.py" "$work/keys/release-key.pem")

# The installation, as the suite's installer leaves it.
mkdir -p "$install"
chmod 0755 "$work/Program Files" "$install"
install -m 0755 "${programs[@]}" "$install/"
printf '26.2' >"$install/version.txt"
printf '26.2' >"$install/ZYRLogViewer-version.txt"
chmod 0644 "$install/version.txt" "$install/ZYRLogViewer-version.txt"
manifest_body 1 26.2 "The installed release." "$install" >"$work/installed.body"
sign_manifest "$work/installed.body" "$install/ZYRUpdate.manifest"
: >"$install/ZYRUpdate.lock"
chmod 0644 "$install/ZYRUpdate.manifest" "$install/ZYRUpdate.lock"
registry_value "$uninstall_key" InstallLocation REG_SZ "$install"
registry_value "$uninstall_key" DisplayVersion REG_SZ 26.2
registry_value "$runtime_key" Installed REG_DWORD 1
registry_value "$runtime_key" Version REG_SZ v14.40.33810.00

# The newer release: the applications of version 26.2.1, the same updater, and new version
# files.
cp "${next_programs[@]}" "$build_dir/updater/ZYRUpdater.exe" "$release/"
printf '26.2.1' >"$release/version.txt"
printf '26.2.1' >"$release/ZYRLogViewer-version.txt"
manifest_body 2 26.2.1 "Quarvel and ZYRLogViewer 26.2.1, a release made and signed by update-demo.sh for this run." \
  "$release" >"$work/release.body"
sign_manifest "$work/release.body" "$channel/latest.zyrupdate"
for file in "$release"/*; do
  cp "$file" "$channel/blobs/$(sha256 "$file").bin"
done

# The update server, on loopback with a certificate of its own; it runs until its standard
# input closes, which this script keeps open.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tls/key.pem" -out "$work/tls/ca.pem" -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >"$work/tls/openssl.log" 2>&1 \
  || fail "cannot make the server's certificate: $(cat "$work/tls/openssl.log")"
mkfifo "$work/server.in"
"$python" "$root/tests/firmware/httpsserver.py" "$site" "$work/tls/ca.pem" "$work/tls/key.pem" \
  <"$work/server.in" >"$work/server.port" 2>"$work/server.log" &
server=$!
exec {server_in}>"$work/server.in"
wait_until 10 grep -q '[0-9]' "$work/server.port" || fail "the update server did not start: $(cat "$work/server.log")"
port=$(head -n 1 "$work/server.port")

# What the installed programs and the updater processes they start see. The X authority
# stays where it was before HOME moves.
if [ -z "${XAUTHORITY:-}" ] && [ -f "${HOME:-/nonexistent}/.Xauthority" ]; then
  export XAUTHORITY="$HOME/.Xauthority"
fi
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" TMPDIR="$work/tmp"
export ZYR_TEST_UPDATE_SIGNING_KEY="$signing_key"
export ZYR_TEST_UPDATE_SERVERS="127.0.0.1:$port" ZYR_TEST_UPDATE_CA="$work/tls/ca.pem"
export ZYR_TEST_MACHINE_REGISTRY_ROOT="$registry" ZYR_TEST_PROGRAM_FILES="$work/Program Files"
export ZYR_TEST_UNELEVATED=1
if [ -n "$unattended" ]; then
  export ZYR_TEST_PRESS_UPDATE_AND_RESTART_MS=3000
fi

echo "Installed release 1 (Quarvel 26.2) in: $install"
echo "Release 2 (Quarvel 26.2.1) is served at https://127.0.0.1:$port/updates/windows/suite/latest.zyrupdate"
"$install/Quarvel.exe" >"$work/quarvel.log" 2>&1 &
first=$!
if wait_until 60 window_title "$first" >/dev/null; then
  echo "The configurator's title reads: $(window_title "$first")"
fi
echo "The configurator checks for updates 10 s after it starts (or at once: Tools > Application updates..."
echo "> Check now), downloads the release and shows it in the update dialog."
if [ -n "$unattended" ]; then
  echo "Unattended: \"Update and restart\" is pressed 3 s after the update is ready."
else
  echo "Press \"Update and restart\" there."
fi

# Waits for the configurator to close; the watcher copy tells that it handed an update over.
watcher_copy() {
  local copy
  for copy in "$XDG_DATA_HOME"/ZYRRacing/ZYRUpdater/*/watch-*.exe; do
    [ -e "$copy" ] && printf '%s\n' "$copy" && return 0
  done
  return 1
}
limit=$((SECONDS + 300))
while kill -0 "$first" 2>/dev/null; do
  if [ -n "$unattended" ] && [ "$SECONDS" -ge "$limit" ]; then
    import -window root "$work/screen.png" 2>/dev/null && echo "The screen as it was: $work/screen.png" >&2
    keep=1
    fail "no update was handed over within 300 s; the configurator's output: $(cat "$work/quarvel.log")"
  fi
  sleep 0.5
done
wait "$first" 2>/dev/null || true
copy=$(watcher_copy) || {
  [ -z "$unattended" ] || fail "the configurator ended without handing an update over: $(cat "$work/quarvel.log")"
  echo "The configurator was closed without installing the update."
  exit 0
}
token=$(basename "$copy" .exe)
token=${token#watch-}
echo "Handed over as update $token; the updater installs the release."

result_file="$install/.zyr-update/result-$token.txt"
wait_until 600 test -e "$result_file" || fail "the updater wrote no result within 600 s."
result=$(cat "$result_file")
echo "The updater reports: $result"

# The restart: the installed configurator, started by the watcher with the update's result.
find_restarted() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/exe" 2>/dev/null)" = "$install/Quarvel.exe" ] || continue
    if tr '\0' '\n' <"$proc/cmdline" 2>/dev/null | grep -qx -- "$token"; then
      restarted=${proc#/proc/}
      return 0
    fi
  done
  return 1
}
wait_until 120 find_restarted || fail "the configurator was not started again."

[ "$result" = OK ] || fail "the update was not installed: $result"
cmp -s "$install/ZYRUpdate.manifest" "$channel/latest.zyrupdate" || fail "the installed manifest is not release 2's."
for file in "$release"/*; do
  cmp -s "$file" "$install/$(basename "$file")" || fail "$(basename "$file") is not release 2's."
done
[ ! -e "$install/.zyr-update/journal" ] || fail "an installation is still pending."
grep -qxF "$(printf 'DisplayVersion\tREG_SZ\t26.2.1')" "$registry/$uninstall_key.key" \
  || fail "the uninstall entry does not show 26.2.1."
echo "Release 2 (Quarvel 26.2.1) is installed, and the configurator runs again from its new"
echo "Quarvel.exe (process $restarted), started with --zyr-update-result $token."
if [ -n "${DISPLAY:-}" ]; then
  wait_until 60 window_title "$restarted" >/dev/null || fail "the restarted configurator shows no window."
  title=$(window_title "$restarted")
  echo "The restarted configurator's title reads: $title"
  case "$title" in
    "Quarvel  v 26.2.1 "*) ;;
    *) fail "the restarted configurator does not say it is 26.2.1." ;;
  esac
fi

if [ -n "$unattended" ]; then
  # Still running a moment later: it came up on the new release.
  sleep 3
  kill -0 "$restarted" 2>/dev/null || fail "the restarted configurator ended: $(cat "$work/quarvel.log")"
  kill "$restarted"
  wait_until 30 bash -c "! kill -0 $restarted 2>/dev/null" || true
else
  echo "Close the configurator to end."
  while kill -0 "$restarted" 2>/dev/null; do
    sleep 1
  done
fi
