#!/usr/bin/env bash
# Runs scripts/update-demo.sh unattended with the programs of this build, then checks on its
# own what the demo left installed: release 2, signed with the run's key as openssl verifies
# it, every file as its manifest says, the programs executable, the updater's result "OK"; and
# that the restarted configurator says it is 26.2.1 in its window title, as the X server had it.
#
# Usage: updatedemo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
python=${ZYR_PYTHON:-/usr/bin/python3}
work=$(mktemp -d "${TMPDIR:-/tmp}/zyr-update-demo-test-XXXXXX")
# Kept for a look when the test fails.
trap 'if [ $? -eq 0 ]; then rm -rf "$work"; else echo "The test folder stays: $work" >&2; fi' EXIT
demo="$work/demo"

env -u DISPLAY -u WAYLAND_DISPLAY ZYR_BUILD_DIR="$build_dir" ZYR_NO_BUILD=1 ZYR_WORK_DIR="$demo" \
  bash "$source_dir/scripts/update-demo.sh" 2>&1 | tee "$work/output"
grep -q 'and the configurator runs again from its new' "$work/output"
# The titles the demo read from the running programs, before and after the update.
grep -q '^The configurator'"'"'s title reads: Quarvel  v 26\.2 (' "$work/output" \
  || { echo "the first configurator's title does not say 26.2" >&2; exit 1; }
grep -q '^The restarted configurator'"'"'s title reads: Quarvel  v 26\.2\.1 (' "$work/output" \
  || { echo "the restarted configurator's title does not say 26.2.1" >&2; exit 1; }

install="$demo/Program Files/ZYR Suite"
manifest="$install/ZYRUpdate.manifest"
head -n 1 "$manifest" | base64 -d >"$work/signature"
tail -n +2 "$manifest" >"$work/body"
openssl pkey -in "$demo/keys/release-key.pem" -pubout -out "$work/public.pem"
verify() {
  openssl dgst -sha256 -verify "$work/public.pem" -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 \
    -signature "$work/signature" "$1"
}
verify "$work/body"
# A body changed by one byte does not verify: the check above can fail.
sed 's/^sequence=2$/sequence=3/' "$work/body" >"$work/changed"
if verify "$work/changed" >/dev/null 2>&1; then
  echo "a changed manifest verified" >&2
  exit 1
fi

"$python" - "$install" "$work/body" "$build_dir/next-release" <<'EOF'
import hashlib, os, stat, sys

install, body, next_release = sys.argv[1], sys.argv[2], sys.argv[3]
lines = open(body, encoding="utf-8").read().splitlines()
fields = dict(line.split("=", 1) for line in lines[1:8])
assert fields["sequence"] == "2" and fields["version"] == "26.2.1", fields
files = [line.split("\t", 3) for line in lines[8:]]
assert sorted(f[3] for f in files) == sorted(["Quarvel.exe", "ZYRLogViewer.exe", "ZYRUpdater.exe", "version.txt",
                                              "ZYRLogViewer-version.txt"]), files
for _, size, sha, path in files:
    data = open(os.path.join(install, path), "rb").read()
    assert len(data) == int(size) and hashlib.sha256(data).hexdigest() == sha, path
    mode = stat.S_IMODE(os.stat(os.path.join(install, path)).st_mode)
    assert mode == (0o755 if path.endswith(".exe") else 0o644), (path, oct(mode))
for program in ("Quarvel.exe", "ZYRLogViewer.exe"):
    assert open(os.path.join(install, program), "rb").read() == open(os.path.join(next_release, program), "rb").read(), program
results = [name for name in os.listdir(os.path.join(install, ".zyr-update")) if name.startswith("result-")]
assert len(results) == 1, results
assert open(os.path.join(install, ".zyr-update", results[0]), "rb").read() == b"OK"
assert not os.path.exists(os.path.join(install, ".zyr-update", "journal"))
print("installed: release 2 as signed")
EOF
