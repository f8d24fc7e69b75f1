# Third-party dependencies, all from Debian packages installed by scripts/setup.sh.
# The Windows build finds its own (cmake/WindowsDependencies.cmake).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
  return()
endif()
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# Boost 1.81 only (never the distribution default 1.74); looked up lazily by the
# modules that need Asio/Beast so that the others do not pay for it.
macro(bridge_find_boost)
  if(NOT TARGET Boost::headers)
    find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
  endif()
endmacro()

macro(bridge_find_pugixml)
  if(NOT TARGET pugixml::pugixml AND NOT TARGET pugixml)
    find_package(pugixml REQUIRED)
  endif()
endmacro()
