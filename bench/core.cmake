bridge_bench(bench_bus SOURCES bus_bench.cpp DEPS bridge_core)
