# Third-party dependencies of the Windows build (cmake/mingw-w64.cmake). The compiled
# ones (pugixml, utf8proc, OpenSSL, GoogleTest) are static libraries built for
# MinGW-w64 from Debian's sources by scripts/windows-deps.sh, found through
# BRIDGE_WINDOWS_DEPS_PREFIXES. The header-only ones (Boost 1.81 Asio/Beast,
# nlohmann/json, fmt in header-only mode) are the build machine's Debian headers,
# seen through a folder that holds links to those three header trees alone, so that
# no other header of the build machine can reach the Windows build.

# When a dependency's folder changes (a new Debian version was built), every place
# found in an old folder is forgotten, so that it is looked up afresh.
if(DEFINED _BRIDGE_WINDOWS_DEPS_SEEN AND NOT "${_BRIDGE_WINDOWS_DEPS_SEEN}" STREQUAL "${BRIDGE_WINDOWS_DEPS_PREFIXES}")
  get_cmake_property(_cached CACHE_VARIABLES)
  foreach(_old IN LISTS _BRIDGE_WINDOWS_DEPS_SEEN)
    if(_old IN_LIST BRIDGE_WINDOWS_DEPS_PREFIXES)
      continue()
    endif()
    foreach(_var IN LISTS _cached)
      string(FIND "${${_var}}" "${_old}" _at)
      if(NOT _var STREQUAL "_BRIDGE_WINDOWS_DEPS_SEEN" AND _at GREATER_EQUAL 0)
        unset(${_var} CACHE)
      endif()
    endforeach()
  endforeach()
endif()
set(_BRIDGE_WINDOWS_DEPS_SEEN "${BRIDGE_WINDOWS_DEPS_PREFIXES}" CACHE INTERNAL "")

find_package(Threads REQUIRED)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED CONFIG)

set(_headers ${CMAKE_BINARY_DIR}/windows-headers)
foreach(_tree boost nlohmann fmt)
  if(NOT IS_DIRECTORY /usr/include/${_tree})
    message(FATAL_ERROR "/usr/include/${_tree} is missing: run scripts/setup.sh")
  endif()
  if(NOT IS_SYMLINK ${_headers}/${_tree})
    file(MAKE_DIRECTORY ${_headers})
    file(CREATE_LINK /usr/include/${_tree} ${_headers}/${_tree} SYMBOLIC)
  endif()
endforeach()

file(STRINGS /usr/include/boost/version.hpp _boost_version REGEX "^#define BOOST_VERSION [0-9]+")
if(NOT _boost_version MATCHES " 108100$")
  message(FATAL_ERROR "the Debian Boost headers are not 1.81 (${_boost_version}): install libboost1.81-dev")
endif()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_headers})

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_headers}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

find_path(UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
find_library(UTF8PROC_LIBRARY NAMES utf8proc REQUIRED)
add_library(PkgConfig::UTF8PROC STATIC IMPORTED)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES IMPORTED_LOCATION ${UTF8PROC_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${UTF8PROC_INCLUDE_DIR} INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

# Asio on Windows: Winsock 2 and its Microsoft extensions.
macro(bridge_find_boost)
  if(NOT TARGET Boost::headers)
    add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
    set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_headers}
      INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
  endif()
endmacro()

macro(bridge_find_pugixml)
  if(NOT TARGET pugixml::pugixml AND NOT TARGET pugixml)
    find_package(pugixml REQUIRED CONFIG)
  endif()
endmacro()
