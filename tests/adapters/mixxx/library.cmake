# The Mixxx library against databases written by the sqlite3 program at test time
# with Mixxx's table layout (rollback and write-ahead-log modes, damaged, missing and
# changing files), its queries as tables of cases, and concurrent use.
find_program(SQLITE3_PROGRAM sqlite3)
if(SQLITE3_PROGRAM)
  bridge_test(test_mixxx_library
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/library_test.cpp
    DEPS bridge_mixxx_library
    LABELS concurrency)
  if(TARGET test_mixxx_library)
    target_compile_definitions(test_mixxx_library PRIVATE SQLITE3_PROGRAM="${SQLITE3_PROGRAM}")
  endif()
else()
  message(STATUS "skipping test_mixxx_library: the sqlite3 program is not installed")
endif()
