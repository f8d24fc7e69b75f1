bridge_bench(bench_util SOURCES util_bench.cpp DEPS bridge_util)
