# The djay library on a generated 50,000-track djay-style database: the track cache's
# load, search latency and one load-history check, each against the sqlite3 library
# on the same data (the baseline, linked into the benchmark only).
find_package(SQLite3 REQUIRED)
bridge_bench(bench_djaylib SOURCES djaylib_bench.cpp DEPS bridge_djaylib SQLite::SQLite3)
