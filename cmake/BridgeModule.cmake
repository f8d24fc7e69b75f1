# bridge_module(NAME SOURCES ... DEPS ...) defines the static library bridge_NAME.
function(bridge_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(bridge_${name} STATIC ${M_SOURCES})
  target_include_directories(bridge_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(bridge_${name} PUBLIC ${M_DEPS} PRIVATE bridge_warnings ${M_PRIVATE_DEPS})
endfunction()

# bridge_test(NAME SOURCES ... DEPS ... [LABELS ...]) defines one GoogleTest binary
# registered with CTest as a single test. Label "concurrency" marks the tests that
# also run under ThreadSanitizer.
function(bridge_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  # A test whose sources are still being written is skipped, not fatal to the configure.
  foreach(src IN LISTS T_SOURCES)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(STATUS "skipping ${name}: ${src} does not exist yet")
      return()
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main bridge_warnings)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "BRIDGE_SOURCE_DIR=${CMAKE_SOURCE_DIR};BRIDGE_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endif()
endfunction()
