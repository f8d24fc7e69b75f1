# Embeds a file in the program as a byte array, at build time, with CMake alone.
#
#   bridge_embed_file(TARGET target INPUT file NAMESPACE ns SYMBOL name)
#
# adds a generated source to target that defines, in namespace ns,
#   extern const unsigned char name[];     // the bytes, followed by one 0 byte
#   extern const std::size_t nameSize;     // the number of bytes, without that 0
# and regenerates it whenever the file changes. The same file run as a script
# (cmake -DINPUT=... -DOUTPUT=... -DNAMESPACE=... -DSYMBOL=... -P EmbedFile.cmake)
# writes that source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" _hex HEX)
  string(LENGTH "${_hex}" _hexlen)
  math(EXPR _size "${_hexlen} / 2")
  # Two hex digits per byte; sixteen bytes to a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " _bytes "${_bytes}")
  get_filename_component(_name "${INPUT}" NAME)
  file(WRITE "${OUTPUT}.tmp"
    "// Generated at build time from ${_name}; do not edit.\n"
    "#include <cstddef>\n\n"
    "namespace ${NAMESPACE} {\n"
    "extern const unsigned char ${SYMBOL}[];\n"
    "extern const std::size_t ${SYMBOL}Size;\n"
    "const unsigned char ${SYMBOL}[] = {\n  ${_bytes}0x00};\n"
    "const std::size_t ${SYMBOL}Size = ${_size};\n"
    "}  // namespace ${NAMESPACE}\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(BRIDGE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(bridge_embed_file)
  cmake_parse_arguments(E "" "TARGET;INPUT;NAMESPACE;SYMBOL" "" ${ARGN})
  get_filename_component(_input "${E_INPUT}" ABSOLUTE)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${E_SYMBOL}.cpp")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/embedded"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${_input} -DOUTPUT=${_out} -DNAMESPACE=${E_NAMESPACE}
            -DSYMBOL=${E_SYMBOL} -P ${BRIDGE_EMBED_SCRIPT}
    DEPENDS "${_input}" ${BRIDGE_EMBED_SCRIPT}
    COMMENT "Embedding ${E_INPUT}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE "${_out}")
endfunction()
