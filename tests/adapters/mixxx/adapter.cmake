# The Mixxx adapter against a socket cable served in a temporary folder, with a small
# peer speaking the mapping's frames and a library written by the sqlite3 program:
# the state table and event sequences, guards and confirmations, the end of a play
# that nobody heard, overlapping connects and the watchdog.
find_program(SQLITE3_PROGRAM sqlite3)
if(SQLITE3_PROGRAM AND NOT WIN32)
  bridge_test(test_mixxx_adapter
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/adapter_test.cpp
    DEPS bridge_adapter_mixxx bridge_midiport
    LABELS concurrency)
  if(TARGET test_mixxx_adapter)
    target_compile_definitions(test_mixxx_adapter PRIVATE SQLITE3_PROGRAM="${SQLITE3_PROGRAM}")
  endif()
else()
  message(STATUS "skipping test_mixxx_adapter: needs the sqlite3 program and socket cables")
endif()
