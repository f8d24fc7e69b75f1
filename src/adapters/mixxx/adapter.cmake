# The Mixxx adapter: the connection with the mapping's hello and the watchdog, deck
# frames into snapshots and events, deck commands with their confirmations.
bridge_module(adapter_mixxx
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/adapter.cpp ${CMAKE_CURRENT_LIST_DIR}/frames.cpp
          ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  DEPS bridge_mixxx_protocol bridge_mixxx_library bridge_midiport bridge_core bridge_config bridge_log bridge_util
       Threads::Threads)
