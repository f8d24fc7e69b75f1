# The Mixxx library: Mixxx's own database read with the project's SQLite reader
# (never the sqlite3 library), identification, search and verification.
bridge_module(mixxx_library
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/library.cpp
  DEPS bridge_core bridge_sqlitero bridge_textmatch bridge_log bridge_util bridge_platform)
