# The event stream over loopback: publish-to-arrival latency with 1 and 100
# streams, memory per open stream, and 500 streams under 200 events per second,
# each against a baseline measured in the same run.
bridge_bench(bench_events SOURCES events_bench.cpp DEPS bridge_server)
