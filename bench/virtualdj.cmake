# The VirtualDJ poll against the Network Control stand-in (run in a child process):
# requests, TCP connections, CPU time and change-to-event latency, with kept-open
# connections against a new connection per request in the same run.
bridge_bench(bench_virtualdj SOURCES virtualdj_bench.cpp DEPS bridge_adapter_virtualdj bridge_vdj_standin)
