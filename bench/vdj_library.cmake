# The VirtualDJ library on a generated 100,000-song database.xml: the search cache's
# load against a bare pugixml parse of the same file, search latency, the listing
# and resident memory.
bridge_find_pugixml()
bridge_bench(bench_vdj_library SOURCES vdj_library_bench.cpp DEPS bridge_adapter_virtualdj bridge_core pugixml::pugixml)
target_compile_definitions(bench_vdj_library PRIVATE
  VDJ_GENERATOR="${CMAKE_SOURCE_DIR}/tests/adapters/virtualdj/gen_vdj_library.py")
