# The Mixxx SysEx protocol (frame encoder and decoders) and the controller mapping
# it installs: mapping/Bellwick-Bridge.midi.xml and mapping/Bellwick-Bridge-scripts.js
# are kept as plain files and embedded byte for byte at build time.
include(${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake)
bridge_module(mixxx_protocol
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp ${CMAKE_CURRENT_LIST_DIR}/mapping_install.cpp
  DEPS bridge_util bridge_platform)
bridge_embed_file(TARGET bridge_mixxx_protocol INPUT ${CMAKE_CURRENT_LIST_DIR}/mapping/Bellwick-Bridge.midi.xml
  NAMESPACE bridge::adapters::mixxx::assets SYMBOL kMappingXml)
bridge_embed_file(TARGET bridge_mixxx_protocol INPUT ${CMAKE_CURRENT_LIST_DIR}/mapping/Bellwick-Bridge-scripts.js
  NAMESPACE bridge::adapters::mixxx::assets SYMBOL kMappingScript)
