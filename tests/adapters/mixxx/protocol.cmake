# The Mixxx SysEx protocol as byte tables (frames both ways, encodings and
# clamping, deck frames, damaged frames) and the install of the mapping files into
# a temporary LOCALAPPDATA.
bridge_find_pugixml()
bridge_test(test_mixxx_protocol
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mapping_install_test.cpp
  DEPS bridge_mixxx_protocol bridge_util bridge_platform pugixml::pugixml)
if(TARGET test_mixxx_protocol)
  target_compile_definitions(test_mixxx_protocol PRIVATE
    MIXXX_MAPPING_DIR="${CMAKE_SOURCE_DIR}/src/adapters/mixxx/mapping")
endif()

# The mapping script itself, run by the Mixxx stand-in's host under Node's own
# test runner (no packages): hello, deck frames, commands, timers.
find_program(NODE_EXECUTABLE node)
if(NODE_EXECUTABLE)
  add_test(NAME test_mixxx_mapping_script
    COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_SOURCE_DIR}/tools/mixxx_standin/test/)
  set_tests_properties(test_mixxx_mapping_script PROPERTIES TIMEOUT 120)
endif()
