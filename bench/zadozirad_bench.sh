#!/usr/bin/env bash
# Times the copy engine against the tools a user would pick instead (rsync -aH --delete,
# cp -a, tar | tar, dd) on tmpfs and on an ext4 loop image, and prints each run as a ratio
# to the best peer with its peak memory. Every timed run is checked afterwards: the target
# must equal the source (content, modes, owners, times, links).
#
# Needs root (mounts, loop device, private mount namespace for the engine's fixed paths).
# Sizes can be scaled down, for example:
#   SMALL_FILES=20000 SMALL_DIRS=400 LARGE_MB=256 IMAGE_MB=512 bench/zadozirad_bench.sh
# AREAS selects the file systems ("tmpfs ext4").
set -euo pipefail

HERE=$(cd "$(dirname "$0")/.." && pwd)
ENGINE=${ENGINE:-$HERE/build/zerizoze/agent/src/zadozirad}
SMALL_FILES=${SMALL_FILES:-100000}
SMALL_DIRS=${SMALL_DIRS:-2000}
LARGE_COUNT=${LARGE_COUNT:-4}
LARGE_MB=${LARGE_MB:-1024}
IMAGE_MB=${IMAGE_MB:-2048}
AREAS=${AREAS:-"tmpfs ext4"}
WORK=${WORK:-$(mktemp -d /tmp/zadozirad_bench.XXXXXX)}
TIME=/usr/bin/time

[ -x "$ENGINE" ] || { echo "engine not found: $ENGINE (build first)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
for t in rsync tar dd cp python3 mkfs.ext4 losetup unshare "$TIME"; do
    command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done

LOOP=""
cleanup() {
    set +e
    for m in "$WORK"/area; do mountpoint -q "$m" && umount "$m"; done
    [ -n "$LOOP" ] && losetup -d "$LOOP"
    rm -rf "$WORK"
}
trap cleanup EXIT

# The engine's log and state folders live in a private mount namespace.
ENGINE_SH="$WORK/engine.sh"
cat > "$ENGINE_SH" <<EOS
#!/bin/sh
exec unshare -m --propagation private sh -c 'for d in /kdr /opt/kdr /var/kdr; do mount -t tmpfs none \$d || exit 99; done; exec "\$0" "\$@"' "$ENGINE" "\$@"
EOS
chmod +x "$ENGINE_SH"
engine() { "$ENGINE_SH" "$@"; }

mount_area() {  # tmpfs | ext4
    mkdir -p "$WORK/area"
    if [ "$1" = tmpfs ]; then
        mount -t tmpfs -o size=90% none "$WORK/area"
    else
        local need_mb=$(( (LARGE_COUNT * LARGE_MB + IMAGE_MB) * 2 + SMALL_FILES / 50 + 4096 ))
        truncate -s "${need_mb}M" "$WORK/ext4.img"
        mkfs.ext4 -q -F "$WORK/ext4.img"
        LOOP=$(losetup -f --show "$WORK/ext4.img")
        mount "$LOOP" "$WORK/area"
    fi
}

umount_area() {
    umount "$WORK/area"
    if [ -n "$LOOP" ]; then losetup -d "$LOOP"; LOOP=""; rm -f "$WORK/ext4.img"; fi
}

python_make() {  # kind dir
    python3 - "$@" <<'PY'
import os, sys, random
kind, root = sys.argv[1], sys.argv[2]
small, dirs = int(os.environ["SMALL_FILES"]), int(os.environ["SMALL_DIRS"])
large, large_mb = int(os.environ["LARGE_COUNT"]), int(os.environ["LARGE_MB"])
rnd = random.Random(42)
os.makedirs(root, exist_ok=True)
def write(p, n):
    with open(p, "wb") as f:
        f.write(os.urandom(n))
if kind in ("small", "mixed"):
    count = small if kind == "small" else small // 10
    ndirs = dirs if kind == "small" else max(1, dirs // 10)
    for d in range(ndirs):
        dp = os.path.join(root, "d%03d" % (d % 40), "s%04d" % d)
        os.makedirs(dp, exist_ok=True)
        for i in range(count // ndirs):
            write(os.path.join(dp, "f%05d" % i), rnd.randint(0, 8192))
if kind == "large":
    for i in range(large):
        with open(os.path.join(root, "big%d" % i), "wb") as f:
            for _ in range(large_mb):
                f.write(os.urandom(1 << 20))
if kind == "mixed":
    m = os.path.join(root, "media")
    os.makedirs(m, exist_ok=True)
    for i in range(20):
        write(os.path.join(m, "m%02d" % i), rnd.randint(1 << 20, 40 << 20))
    first = os.path.join(m, "m00")
    os.link(first, os.path.join(root, "hardlink"))
    os.symlink("media/m01", os.path.join(root, "symlink"))
    os.symlink("nowhere", os.path.join(root, "dangling"))
    os.mkfifo(os.path.join(root, "fifo"))
    os.chmod(os.path.join(m, "m02"), 0o600)
    os.chown(os.path.join(m, "m03"), 1234, 4321)
PY
}

# Compares two trees; prints nothing and exits 0 when they are equal.
compare_trees() {
    python3 - "$1" "$2" <<'PY'
import os, stat, sys, filecmp
a, b = sys.argv[1], sys.argv[2]
def walk(root):
    out = {}
    for dp, dns, fns in os.walk(root):
        dns[:] = [d for d in dns if not (dp == root and d == ".keldora")]
        for n in dns + fns:
            p = os.path.join(dp, n)
            out[os.path.relpath(p, root)] = os.lstat(p)
    return out
wa, wb = walk(a), walk(b)
bad = [k for k in set(wa) ^ set(wb)]
groups_a, groups_b = {}, {}
for rel, sa in wa.items():
    sb = wb.get(rel)
    if sb is None:
        continue
    same = (sa.st_mode == sb.st_mode and sa.st_uid == sb.st_uid and sa.st_gid == sb.st_gid)
    if stat.S_ISREG(sa.st_mode):
        same = same and sa.st_size == sb.st_size and sa.st_mtime_ns == sb.st_mtime_ns
        same = same and filecmp.cmp(os.path.join(a, rel), os.path.join(b, rel), shallow=False)
        groups_a.setdefault(sa.st_ino, []).append(rel)
        groups_b.setdefault(sb.st_ino, []).append(rel)
    elif stat.S_ISDIR(sa.st_mode):
        same = same and sa.st_mtime_ns // 1000000000 == sb.st_mtime_ns // 1000000000
    elif stat.S_ISLNK(sa.st_mode):
        same = same and os.readlink(os.path.join(a, rel)) == os.readlink(os.path.join(b, rel))
    if not same:
        bad.append(rel)
ga = sorted(sorted(v) for v in groups_a.values())
gb = sorted(sorted(v) for v in groups_b.values())
if ga != gb:
    bad.append("<hard-link groups differ>")
if bad:
    print("differs: " + ", ".join(sorted(bad)[:10]))
    sys.exit(1)
PY
}

compare_files() { cmp -s "$1" "$2" || { echo "differs: image"; return 1; }; }

RESULTS=()
# timed label check-function src dst command...
timed() {
    local label=$1 check=$2 src=$3 dst=$4; shift 4
    if ! $TIME -f "%e %M" "$@" >/dev/null 2>"$WORK/cmd.err"; then
        echo "  $label failed: $(tail -3 "$WORK/cmd.err")" >&2
        RESULTS+=("$label FAIL 0")
        return
    fi
    local out
    out=$(tail -1 "$WORK/cmd.err")
    if ! $check "$src" "$dst"; then
        echo "  $label: target differs from source" >&2
        RESULTS+=("$label WRONG 0")
        return
    fi
    RESULTS+=("$label $out")
}

report() {  # title
    local title=$1 best="" r
    for r in "${RESULTS[@]}"; do
        set -- $r
        [ "$1" = engine ] && continue
        [ "$2" = FAIL ] || [ "$2" = WRONG ] && continue
        if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $2 < $best else 1)"; then best=$2; fi
    done
    printf '%s\n' "$title"
    for r in "${RESULTS[@]}"; do
        set -- $r
        if [ "$2" = FAIL ] || [ "$2" = WRONG ]; then printf '  %-10s %s\n' "$1" "$2"; continue; fi
        python3 -c "
best=float('$best' or 0) or None
t=float('$2'); kb=int('$3')
print('  %-10s %8.2f s  ratio %5s  peak %6.1f MiB' % ('$1', t, ('%.2f' % (t/best)) if best else '-', kb/1024))"
    done
    RESULTS=()
}

fresh() { rm -rf "$1"; mkdir -p "$1"; }

full_copy() {  # title src
    local src=$2 dst="$WORK/area/dst"
    fresh "$dst"; timed engine compare_trees "$src" "$dst" "$ENGINE_SH" --source "$src" --target "$dst"
    rm -rf "$dst"; timed rsync compare_trees "$src" "$dst" rsync -aH --delete "$src/" "$dst/"
    rm -rf "$dst"; timed cp compare_trees "$src" "$dst" cp -a "$src" "$dst"
    fresh "$dst"; timed tar compare_trees "$src" "$dst" sh -c "tar --format=posix -C '$src' -cf - . | tar -C '$dst' -xpf -"
    rm -rf "$dst"
    report "$1"
}

incremental() {  # src
    local src=$1 e="$WORK/area/dst_engine" r="$WORK/area/dst_rsync"
    fresh "$e"; engine --source "$src" --target "$e" >/dev/null 2>&1
    rm -rf "$r"; rsync -aH --delete "$src/" "$r/"
    timed engine compare_trees "$src" "$e" "$ENGINE_SH" --source "$src" --target "$e"
    timed rsync compare_trees "$src" "$r" rsync -aH --delete "$src/" "$r/"
    report "  incremental, nothing changed"
    python3 - "$src" <<'PY'
import os, sys
files = []
for dp, dns, fns in os.walk(sys.argv[1]):
    files += [os.path.join(dp, f) for f in fns]
files.sort()
for p in files[::100]:
    if os.path.isfile(p) and not os.path.islink(p):
        with open(p, "ab") as f:
            f.write(b"changed")
PY
    timed engine compare_trees "$src" "$e" "$ENGINE_SH" --source "$src" --target "$e"
    timed rsync compare_trees "$src" "$r" rsync -aH --delete "$src/" "$r/"
    report "  incremental, 1% of files changed"
    rm -rf "$e" "$r"
}

block_copy() {
    local img="$WORK/area/src.img" dst="$WORK/area/dst.img"
    python3 - "$img" "$IMAGE_MB" <<'PY'
import os, sys
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        f.write(os.urandom(1 << 20) if i % 4 else bytes(1 << 20))
PY
    truncate -s "${IMAGE_MB}M" "$dst"
    timed engine compare_files "$img" "$dst" "$ENGINE_SH" --block-device-copy --source "$img" --target "$dst"
    rm -f "$dst"; truncate -s "${IMAGE_MB}M" "$dst"
    timed dd compare_files "$img" "$dst" dd if="$img" of="$dst" bs=512K conv=notrunc status=none
    report "  block copy of a ${IMAGE_MB} MiB image"
    rm -f "$img" "$dst"
}

for area in $AREAS; do
    echo "== $area =="
    mount_area "$area"
    S="$WORK/area/src"
    SMALL_FILES=$SMALL_FILES SMALL_DIRS=$SMALL_DIRS LARGE_COUNT=$LARGE_COUNT LARGE_MB=$LARGE_MB python_make small "$S"
    full_copy "  full copy, $SMALL_FILES small files in $SMALL_DIRS folders" "$S"
    incremental "$S"
    rm -rf "$S"
    SMALL_FILES=$SMALL_FILES SMALL_DIRS=$SMALL_DIRS LARGE_COUNT=$LARGE_COUNT LARGE_MB=$LARGE_MB python_make large "$S"
    full_copy "  full copy, $LARGE_COUNT files of $LARGE_MB MiB" "$S"
    rm -rf "$S"
    SMALL_FILES=$SMALL_FILES SMALL_DIRS=$SMALL_DIRS LARGE_COUNT=$LARGE_COUNT LARGE_MB=$LARGE_MB python_make mixed "$S"
    full_copy "  full copy, mixed tree" "$S"
    rm -rf "$S"
    block_copy
    umount_area
done
