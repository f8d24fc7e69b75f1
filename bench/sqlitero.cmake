# Our SQLite reader against the sqlite3 library (the baseline, linked into the benchmark only).
find_package(SQLite3 REQUIRED)
bridge_bench(bench_sqlitero SOURCES sqlitero_bench.cpp DEPS bridge_sqlitero SQLite::SQLite3)
