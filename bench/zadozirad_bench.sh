#!/usr/bin/env bash
# Times the copy engine against the tools a user would pick instead (rsync -aH --delete,
# cp -a, tar | tar, dd) on tmpfs and on an ext4 loop image, and prints each run as a ratio
# to the best peer with its CPU time and peak memory, then the engine's goals against its
# peers. Every timed run is checked afterwards: the target must equal the source (content,
# modes, owners, times, links). The tools of a case run in an order that moves on by one
# place from case to case, so that no tool always runs in the page cache another left.
#
# Needs root (mounts, loop device, private mount namespace for the engine's fixed paths).
# Sizes can be scaled down, for example:
#   SMALL_FILES=20000 SMALL_DIRS=400 LARGE_MB=256 IMAGE_MB=512 bench/zadozirad_bench.sh
# AREAS selects the file systems ("tmpfs ext4"); IMAGE_DIR the folder of the ext4 image.
# --files N (SMALL_FILES) sets the small-file count; --memory-files N (MEMORY_FILES, 0 skips it) the count of the run on tmpfs that
# measures the engine's peak memory against that of the SMALL_FILES run.
# BASELINE=path runs a second engine (an earlier build) in the same cases as "baseline",
# so that two builds are measured side by side in one run; REPEAT=N runs each case's tools
# N times, in turn, and reports each tool's median run.
set -euo pipefail

usage="usage: bench/zadozirad_bench.sh [--files N] [--memory-files N]   (as root)"
. "$(dirname "$0")/../scripts/cli.sh"
cli_help "$usage" 2,14 "$@"
while [ $# -gt 0 ]; do
    case $1 in
        --files|--memory-files)
            case "${2:-}" in ""|*[!0-9]*) cli_fail zadozirad_bench.sh "$1 needs a number" "$usage" ;; esac
            if [ "$1" = --files ]; then SMALL_FILES=$2; else MEMORY_FILES=$2; fi
            shift 2 ;;
        *) cli_fail zadozirad_bench.sh "unknown argument '$1'" "$usage" ;;
    esac
done

[ "$(id -u)" = 0 ] || { echo "zadozirad_bench.sh: run as root" >&2; exit 1; }
# The Python every user can run, not whichever comes first on root's PATH.
python3() { "${KDR_PYTHON:-/usr/bin/python3}" "$@"; }
HERE=$(cd "$(dirname "$0")/.." && pwd)
# The engine of a build without the sanitizers: the by-hand one (build/rel), else the
# demo's (build/demo, which scripts/test.sh makes), else the demo's is built now.
if [ -z "${ENGINE:-}" ]; then
    for b in build/rel build/demo; do
        [ -x "$HERE/$b/zerizoze/agent/src/zadozirad" ] && { ENGINE=$HERE/$b/zerizoze/agent/src/zadozirad; break; }
    done
fi
if [ -z "${ENGINE:-}" ]; then
    echo "zadozirad_bench.sh: no engine built yet; building build/demo's" >&2
    (cd "$HERE" && cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKDR_TESTS=OFF >/dev/null &&
        cmake --build build/demo -j"${KDR_JOBS:-$(nproc)}" --target zerizoze >/dev/null) ||
        { echo "zadozirad_bench.sh: building build/demo failed" >&2; exit 1; }
    ENGINE=$HERE/build/demo/zerizoze/agent/src/zadozirad
fi
BASELINE=${BASELINE:-}
REPEAT=${REPEAT:-1}
case "$REPEAT" in ""|0|*[!0-9]*) cli_fail zadozirad_bench.sh "REPEAT needs a number above 0" "$usage" ;; esac
SMALL_FILES=${SMALL_FILES:-100000}
SMALL_DIRS=${SMALL_DIRS:-$(( SMALL_FILES / 50 > 0 ? SMALL_FILES / 50 : 1 ))}
MEMORY_FILES=${MEMORY_FILES:-1000000}
LARGE_COUNT=${LARGE_COUNT:-4}
LARGE_MB=${LARGE_MB:-1024}
IMAGE_MB=${IMAGE_MB:-2048}
AREAS=${AREAS:-"tmpfs ext4"}
TIME=/usr/bin/time

[ -x "$ENGINE" ] || { echo "zadozirad_bench.sh: engine not found: $ENGINE" >&2; exit 1; }
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || { echo "zadozirad_bench.sh: baseline engine not found: $BASELINE" >&2; exit 1; }
for t in rsync tar dd cp python3 mkfs.ext4 losetup unshare "$TIME"; do
    command -v "$t" >/dev/null || { echo "zadozirad_bench.sh: missing tool: $t" >&2; exit 1; }
done

# Made only once every check has passed; the trap removes it on every way out.
WORK=${WORK:-$(mktemp -d /tmp/zadozirad_bench.XXXXXX)}
IMAGE_DIR=${IMAGE_DIR:-$WORK}
LOOP=""
cleanup() {
    set +e
    for m in "$WORK"/area; do mountpoint -q "$m" && umount "$m"; done
    [ -n "$LOOP" ] && losetup -d "$LOOP"
    rm -f "$IMAGE_DIR/ext4.img"
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The engine's log and state folders live in a private mount namespace, on empty mount points.
for d in /kdr /opt/kdr /var/kdr; do [ -d "$d" ] || mkdir -p "$d"; done
wrapper() {  # script program
    cat > "$1" <<EOS
#!/bin/sh
exec unshare -m --propagation private sh -c 'for d in /kdr /opt/kdr /var/kdr; do mount -t tmpfs none \$d || exit 99; done; exec "\$0" "\$@"' "$2" "\$@"
EOS
    chmod +x "$1"
}
ENGINE_SH="$WORK/engine.sh" BASELINE_SH="$WORK/baseline.sh"
wrapper "$ENGINE_SH" "$ENGINE"
[ -z "$BASELINE" ] || wrapper "$BASELINE_SH" "$BASELINE"
engine() { "$ENGINE_SH" "$@"; }

mount_area() {  # tmpfs | ext4
    mkdir -p "$WORK/area"
    if [ "$1" = tmpfs ]; then
        mount -t tmpfs -o size=90% none "$WORK/area"
    else
        local need_mb=$(( (LARGE_COUNT * LARGE_MB + IMAGE_MB) * 2 + SMALL_FILES / 50 + 4096 ))
        truncate -s "${need_mb}M" "$IMAGE_DIR/ext4.img"
        mkfs.ext4 -q -F "$IMAGE_DIR/ext4.img"
        LOOP=$(losetup -f --show "$IMAGE_DIR/ext4.img")
        mount "$LOOP" "$WORK/area"
    fi
}

umount_area() {
    umount "$WORK/area"
    if [ -n "$LOOP" ]; then losetup -d "$LOOP"; LOOP=""; rm -f "$IMAGE_DIR/ext4.img"; fi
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
if kind in ("small", "tiny", "mixed"):
    count = small // 10 if kind == "mixed" else small
    ndirs = max(1, dirs // 10) if kind == "mixed" else dirs
    for d in range(ndirs):
        dp = os.path.join(root, "d%03d" % (d % 40), "s%04d" % d)
        os.makedirs(dp, exist_ok=True)
        for i in range(count // ndirs):
            # Tiny trees hold a page of memory for one file in eight only.
            size = (rnd.randint(1, 64) if i % 8 == 0 else 0) if kind == "tiny" else rnd.randint(0, 8192)
            write(os.path.join(dp, "f%05d" % i), size)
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
declare -A WALL CPU MEM
# timed label check-function src dst command...
timed() {
    local label=$1 check=$2 src=$3 dst=$4; shift 4
    # The wall time is read to the millisecond: time(1)'s own is in steps of 10 ms, a
    # tenth of some runs here.
    local t0 t1 ms
    t0=$(date +%s%N)
    if ! $TIME -f "%e %M %U %S" "$@" >/dev/null 2>"$WORK/cmd.err"; then
        echo "  $label failed: $(tail -3 "$WORK/cmd.err")" >&2
        RESULTS+=("$label FAIL 0 0 0")
        return
    fi
    t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000000 ))
    local out
    out=$(tail -1 "$WORK/cmd.err")
    out="$((ms / 1000)).$(printf '%03d' $((ms % 1000))) ${out#* }"
    if ! $check "$src" "$dst"; then
        echo "  $label: target differs from source" >&2
        RESULTS+=("$label WRONG 0 0 0")
        return
    fi
    RESULTS+=("$label $out")
}

# Prints the case's runs (wall time and its ratio to the best correct peer, CPU time, peak
# memory) and keeps them in WALL, CPU and MEM for the goals.
report() {  # title
    local title=$1 best="" r
    WALL=(); CPU=(); MEM=()
    # With REPEAT, each tool's median run (by wall time) stands for it; a failed run fails it.
    [ "$REPEAT" -gt 1 ] && mapfile -t RESULTS < <(printf '%s\n' "${RESULTS[@]}" | python3 -c '
import sys
runs = {}
for line in sys.stdin:
    f = line.split()
    if f:
        runs.setdefault(f[0], []).append(f)
for label, rs in runs.items():
    bad = [r for r in rs if r[1] in ("FAIL", "WRONG")]
    print(" ".join(bad[0] if bad else sorted(rs, key=lambda r: float(r[1]))[len(rs) // 2]))')
    for r in "${RESULTS[@]}"; do
        set -- $r
        [ "$2" = FAIL ] || [ "$2" = WRONG ] && continue
        WALL[$1]=$2; MEM[$1]=$3; CPU[$1]=$(python3 -c "print('%.2f' % ($4 + $5))")
        [[ "$1" == engine* || "$1" == baseline* ]] && continue
        if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $2 < $best else 1)"; then best=$2; fi
    done
    printf '%s\n' "$title"
    for r in "${RESULTS[@]}"; do
        set -- $r
        if [ "$2" = FAIL ] || [ "$2" = WRONG ]; then printf '  %-15s %s\n' "$1" "$2"; continue; fi
        python3 -c "
best=float('$best' or 0) or None
t=float('$2'); kb=int('$3'); cpu=float('$4') + float('$5')
print('  %-15s %8.3f s  ratio %5s  cpu %7.2f s  peak %6.1f MiB' % ('$1', t, ('%.3f' % (t/best)) if best else '-', cpu, kb/1024))"
    done
    # Two builds side by side: the engine's wall and CPU time against the earlier build's.
    if [ -n "${WALL[engine]:-}" ] && [ -n "${WALL[baseline]:-}" ]; then
        python3 -c "print('    figure engine/baseline  wall %.3fx  cpu %.3fx' % (${WALL[engine]} / ${WALL[baseline]}, ${CPU[engine]} / max(${CPU[baseline]}, 0.01)))"
    fi
    RESULTS=()
}

# goal text metric engine-label peer-label limit: the engine's figure against the peer's
# in the case last reported (WALL, CPU or MEM). A limit of "-" prints the figure alone, for
# a comparison that is reported but holds no goal.
goal() {
    local text=$1 metric=$2 mine=$3 peer=$4 limit=$5
    local -n table=$metric
    local a=${table[$mine]:-} b=${table[$peer]:-}
    local kind=goal
    [ "$limit" = - ] && kind=figure
    if [ -z "$a" ] || [ -z "$b" ]; then printf '    %-6s %-44s not measured\n' "$kind" "$text"; return; fi
    python3 - "$kind" "$text" "$a" "$b" "$limit" <<'PY'
import sys
kind, text, a, b, limit = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
r = a / b if b else float("inf")
verdict = "" if limit == "-" else ("met" if r <= float(limit) else "NOT MET")
print(("    %-6s %-44s %5.2fx  %s" % (kind, text, r, verdict)).rstrip())
PY
}

# Runs the named tool functions of a case, starting one place further each time.
ROTATION=0
rotated() {
    local tools=("$@") n=$# i k
    for ((k = 0; k < REPEAT; k++)); do
        for ((i = 0; i < n; i++)); do "${tools[$(( (i + ROTATION) % n ))]}"; done
        ROTATION=$((ROTATION + 1))
    done
}
# The baseline engine's tool names, when one is given.
with_baseline() { [ -n "$BASELINE" ] && printf '%s\n' "$@"; return 0; }

fresh() { rm -rf "$1"; mkdir -p "$1"; }

full_copy() {  # title src
    FC_SRC=$2 FC_DST="$WORK/area/dst"
    rotated fc_engine fc_rsync fc_cp fc_tar $(with_baseline fc_baseline)
    rm -rf "$FC_DST"
    report "$1"
}
fc_engine() { fresh "$FC_DST"; timed engine compare_trees "$FC_SRC" "$FC_DST" "$ENGINE_SH" --source "$FC_SRC" --target "$FC_DST"; }
fc_baseline() { fresh "$FC_DST"; timed baseline compare_trees "$FC_SRC" "$FC_DST" "$BASELINE_SH" --source "$FC_SRC" --target "$FC_DST"; }
fc_rsync() { rm -rf "$FC_DST"; timed rsync compare_trees "$FC_SRC" "$FC_DST" rsync -aH --delete "$FC_SRC/" "$FC_DST/"; }
fc_cp() { rm -rf "$FC_DST"; timed cp compare_trees "$FC_SRC" "$FC_DST" cp -a "$FC_SRC" "$FC_DST"; }
fc_tar() {
    fresh "$FC_DST"
    timed tar compare_trees "$FC_SRC" "$FC_DST" sh -c "tar --format=posix -C '$FC_SRC' -cf - . | tar -C '$FC_DST' -xpf -"
}

incremental() {  # src
    INC_SRC=$1 INC_E="$WORK/area/dst_engine" INC_R="$WORK/area/dst_rsync" INC_B="$WORK/area/dst_baseline"
    fresh "$INC_E"; engine --source "$INC_SRC" --target "$INC_E" >/dev/null 2>&1
    [ -z "$BASELINE" ] || { fresh "$INC_B"; "$BASELINE_SH" --source "$INC_SRC" --target "$INC_B" >/dev/null 2>&1; }
    rm -rf "$INC_R"; rsync -aH --delete "$INC_SRC/" "$INC_R/"
    sync
    rotated inc_engine inc_rsync $(with_baseline inc_baseline)
    report "  incremental, nothing changed"
    goal "no-change incremental wall <= 0.3x rsync" WALL engine rsync 0.3
    goal "no-change incremental CPU <= rsync's" CPU engine rsync 1.0
    # Each round of the tools finds 1% of the files changed since its last run.
    local k
    for ((k = 0; k < REPEAT; k++)); do
        change_one_percent "$INC_SRC"
        sync
        REPEAT=1 rotated inc_engine inc_rsync $(with_baseline inc_baseline)
    done
    report "  incremental, 1% of files changed"
    rm -rf "$INC_E" "$INC_R" "$INC_B"
}
inc_engine() { timed engine compare_trees "$INC_SRC" "$INC_E" "$ENGINE_SH" --source "$INC_SRC" --target "$INC_E"; }
change_one_percent() {  # src
    python3 - "$1" <<'PY'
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
}
inc_baseline() { timed baseline compare_trees "$INC_SRC" "$INC_B" "$BASELINE_SH" --source "$INC_SRC" --target "$INC_B"; }
inc_rsync() { timed rsync compare_trees "$INC_SRC" "$INC_R" rsync -aH --delete "$INC_SRC/" "$INC_R/"; }

block_copy() {  # area
    BC_IMG="$WORK/area/src.img" BC_DST="$WORK/area/dst.img"
    python3 - "$BC_IMG" "$IMAGE_MB" <<'PY'
import os, sys
with open(sys.argv[1], "wb") as f:
    for i in range(int(sys.argv[2])):
        f.write(os.urandom(1 << 20) if i % 4 else bytes(1 << 20))
PY
    sync
    rotated bc_engine_buffered bc_engine_direct bc_dd bc_dd_direct bc_dd_direct_io
    report "  block copy of a ${IMAGE_MB} MiB image"
    goal "buffered block copy wall <= 1.0x dd ($1)" WALL engine-buffered dd 1.0
    # The direct copy's goal is on a disk: on tmpfs "direct" moves the same pages in memory.
    local direct=1.0 text="direct block copy wall <= 1.0x dd oflag=direct ($1)"
    [ "$1" = tmpfs ] && direct=- text="direct block copy wall vs dd oflag=direct ($1)"
    goal "$text" WALL engine-direct dd-direct $direct
    goal "direct block copy wall vs dd iflag=direct oflag=direct ($1)" WALL engine-direct dd-direct-io $direct
    rm -f "$BC_IMG" "$BC_DST"
}
bc_target() { rm -f "$BC_DST"; truncate -s "${IMAGE_MB}M" "$BC_DST"; }
bc_engine_buffered() {
    bc_target
    timed engine-buffered compare_files "$BC_IMG" "$BC_DST" "$ENGINE_SH" --block-device-copy --buffered-block-copy \
        --source "$BC_IMG" --target "$BC_DST"
}
bc_engine_direct() {
    bc_target
    timed engine-direct compare_files "$BC_IMG" "$BC_DST" "$ENGINE_SH" --block-device-copy --source "$BC_IMG" --target "$BC_DST"
}
bc_dd() { bc_target; timed dd compare_files "$BC_IMG" "$BC_DST" dd if="$BC_IMG" of="$BC_DST" bs=512K conv=notrunc status=none; }
# The peer of the engine's direct copy: its writes bypass the page cache too, but its
# reads come from the cache, where the image just written lies.
bc_dd_direct() {
    bc_target
    timed dd-direct compare_files "$BC_IMG" "$BC_DST" dd if="$BC_IMG" of="$BC_DST" bs=512K conv=notrunc oflag=direct status=none
}
# Like with like: the engine reads its source unbuffered as well (a production device is
# not pulled through the host's page cache).
bc_dd_direct_io() {
    bc_target
    timed dd-direct-io compare_files "$BC_IMG" "$BC_DST" \
        dd if="$BC_IMG" of="$BC_DST" bs=512K conv=notrunc iflag=direct oflag=direct status=none
}

make_tree() {  # kind dir [files dirs]
    SMALL_FILES=${3:-$SMALL_FILES} SMALL_DIRS=${4:-$SMALL_DIRS} LARGE_COUNT=$LARGE_COUNT LARGE_MB=$LARGE_MB \
        python_make "$1" "$2"
    sync
}

# The engine alone on trees of SMALL_FILES and of MEMORY_FILES tiny files (one in eight of
# 1 to 64 bytes, the others empty; as many per folder in both, so that only the count
# differs): its peak memory in both.
memory_scale() {
    local src="$WORK/area/msrc" dst="$WORK/area/mdst" n label
    for n in "$SMALL_FILES" "$MEMORY_FILES"; do
        local dirs=$(( SMALL_DIRS * n / SMALL_FILES ))
        [ "$dirs" -gt 0 ] || dirs=1
        label=engine-$n
        make_tree tiny "$src" "$n" "$dirs"
        fresh "$dst"
        timed "$label" compare_trees "$src" "$dst" "$ENGINE_SH" --source "$src" --target "$dst"
        rm -rf "$src" "$dst"
    done
    report "  full copy of $SMALL_FILES and of $MEMORY_FILES tiny files, engine alone"
    goal "peak memory at $MEMORY_FILES files <= 1.2x at $SMALL_FILES" MEM "engine-$MEMORY_FILES" "engine-$SMALL_FILES" 1.2
}

for area in $AREAS; do
    echo "== $area =="
    mount_area "$area"
    S="$WORK/area/src"
    make_tree small "$S"
    files=$(( SMALL_FILES / SMALL_DIRS * SMALL_DIRS ))
    full_copy "  full copy, $files small files in $SMALL_DIRS folders" "$S"
    goal "small-file full copy wall <= 0.4x rsync" WALL engine rsync 0.4
    goal "small-file full copy wall <= 0.6x cp -a" WALL engine cp 0.6
    goal "CPU time per small file <= 1.3x cp -a's" CPU engine cp 1.3
    goal "peak memory <= 1.5x rsync" MEM engine rsync 1.5
    for t in engine cp; do
        [ -n "${CPU[$t]:-}" ] && python3 -c "print('    %-6s CPU per small file %6.1f us' % ('$t', ${CPU[$t]} * 1e6 / $files))"
    done
    incremental "$S"
    rm -rf "$S"
    [ "$area" = tmpfs ] && [ "$MEMORY_FILES" -gt 0 ] && memory_scale
    make_tree large "$S"
    full_copy "  full copy, $LARGE_COUNT files of $LARGE_MB MiB" "$S"
    rm -rf "$S"
    make_tree mixed "$S"
    full_copy "  full copy, mixed tree" "$S"
    rm -rf "$S"
    block_copy "$area"
    umount_area
done
