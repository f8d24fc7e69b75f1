#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 (AddressSanitizer + UndefinedBehaviorSanitizer)
# in build-fuzz/, makes seeds from SQLite files freshly written by the sqlite3 program and
# from the VirtualDJ database fixtures, and runs the SQLite reader's target, the
# VirtualDJ database reader's target, djay's TSAF decoder target and the queue playlist
# reader's target for a fixed number of inputs each.
# Usage: scripts/fuzz.sh [runs (default 20000)] [extra libFuzzer flags, e.g. -max_total_time=180]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-20000}"
shift || true
dir=build-fuzz
export CCACHE_BASEDIR="$PWD"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/bellwick-ccache}"

(
  exec 9>"${BRIDGE_BUILD_LOCK:-/tmp/bellwick-build.lock}"
  flock 9
  # A folder configured with another compiler is configured afresh.
  if ! grep -qs '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
    cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
  fi
  cmake --build "$dir" -j 2
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/files" "$work/corpus" "$work/vdj-corpus" "$work/djay-corpus" "$work/m3u-corpus"
cd "$work/files"

# Seeds: small databases of the shapes the reader meets (the fuzz input is a
# 4-byte little-endian database length, the database, then the WAL).
sqlite3 types.db "PRAGMA page_size=512;" \
  "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b BLOB, c REAL, d);" \
  "INSERT INTO t(a,b,c,d) VALUES('x', x'00ff', 1.5, NULL), ('', x'', -0.0, 127), (NULL, NULL, 1e300, -9223372036854775808);" \
  "INSERT INTO t(a,b) VALUES(hex(randomblob(700)), randomblob(1300));" \
  "CREATE INDEX t_a ON t(a); CREATE VIEW v AS SELECT a FROM t;" \
  "ALTER TABLE t ADD COLUMN e DEFAULT 7; INSERT INTO t(a,e) VALUES('new', 8);" \
  "CREATE TABLE kv(k TEXT PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO kv VALUES('k', 1);"
sqlite3 tree.db "PRAGMA page_size=512; CREATE TABLE t(x, y);" \
  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 300) INSERT INTO t SELECT i, printf('%020d', i) FROM n;" \
  "DELETE FROM t WHERE x % 7 = 0;"
sqlite3 vacuum.db "PRAGMA page_size=1024; PRAGMA auto_vacuum=FULL; CREATE TABLE t(x);" \
  "INSERT INTO t VALUES(randomblob(3000)), ('short'), (42);" "DELETE FROM t WHERE rowid = 2;"
# A WAL with commits that are not yet checkpointed: copied while the writer is open.
sqlite3 wal.db "PRAGMA page_size=512;" "PRAGMA journal_mode=WAL;" "PRAGMA wal_autocheckpoint=0;" \
  "CREATE TABLE t(x, y); INSERT INTO t VALUES(1, 'one'), (2, randomblob(600));" \
  "UPDATE t SET y = 'uno' WHERE x = 1;" \
  ".shell cp wal.db walcopy.db && cp wal.db-wal walcopy.db-wal" >/dev/null
python3 - "$work/corpus" <<'EOF'
import os, struct, sys
out = sys.argv[1]
for name in ["types.db", "tree.db", "vacuum.db", "walcopy.db"]:
    db = open(name, "rb").read()
    wal = open(name + "-wal", "rb").read() if os.path.exists(name + "-wal") else b""
    open(os.path.join(out, name + ".seed"), "wb").write(struct.pack("<I", len(db)) + db + wal)
EOF
cd - >/dev/null

ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" "$dir/fuzz_sqlitero" -runs="$runs" -max_len=65536 -rss_limit_mb=2048 \
  -malloc_limit_mb=512 -timeout=10 -print_final_stats=1 -artifact_prefix="$dir/" "$@" "$work/corpus"

# The VirtualDJ database reader: seeds are the hand-written database fixtures, and the
# dictionary holds the tags, attributes and markup that the reader cares about.
cp tests/adapters/virtualdj/fixtures/*.xml "$work/vdj-corpus/"
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" "$dir/fuzz_vdj_library" -runs="$runs" -max_len=16384 -rss_limit_mb=2048 \
  -malloc_limit_mb=512 -timeout=10 -print_final_stats=1 -dict=fuzz/vdj_library.dict -artifact_prefix="$dir/vdj-" \
  "$@" "$work/vdj-corpus"

# djay's TSAF decoder: seeds are blobs of each shape the library reader meets, written
# by the project's Python TSAF encoder.
python3 tests/djaylib/djay_tsaf.py seeds "$work/djay-corpus"
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" "$dir/fuzz_djay_tsaf" -runs="$runs" -max_len=4096 -rss_limit_mb=2048 \
  -malloc_limit_mb=512 -timeout=10 -print_final_stats=1 -dict=fuzz/djay_tsaf.dict -artifact_prefix="$dir/djay-" \
  "$@" "$work/djay-corpus"

# The queue playlist file's reader: seeds are files as the Bridge writes them and as
# other programs leave them (LF only, a byte-order mark, rows without EXTINF).
printf '#EXTM3U\r\n#EXTBWSINGER:Singer A\r\n#EXTINF:215,Singer A | The Tin Pilots - Lantern Creek\r\nC:\\Music\\a.mp3\r\n#EXTINF:-1,b\r\n/music/b.flac\r\n' \
  >"$work/m3u-corpus/bridge.m3u"
printf '\xef\xbb\xbf#EXTM3U\n#EXTINF:61,Bj\xc3\xb6rk - \xe6\x97\xa5\n/m/g.mp3\n# comment\n/m/h.mp3\n' >"$work/m3u-corpus/other.m3u"
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" "$dir/fuzz_queue_m3u" -runs="$runs" -max_len=4096 -rss_limit_mb=2048 \
  -malloc_limit_mb=512 -timeout=10 -print_final_stats=1 -dict=fuzz/queue_m3u.dict -artifact_prefix="$dir/m3u-" \
  "$@" "$work/m3u-corpus"
