# Built-in root hints and root trust anchors. The data comes from the system's
# root-data package (/usr/share/dns) at build time, or from the copy kept in this
# folder when the package is not installed. The generated source only defines two
# strings; lib/dns/rootns.cc parses them.
set(TARN_ROOTDATA_DIR /usr/share/dns CACHE PATH "Where root.hints and root.key are read at build time")
set(_rootdata_dir ${TARN_ROOTDATA_DIR})
if(NOT EXISTS ${_rootdata_dir}/root.hints OR NOT EXISTS ${_rootdata_dir}/root.key)
  set(_rootdata_dir ${CMAKE_CURRENT_LIST_DIR})
endif()
set(_rootdata_out ${CMAKE_BINARY_DIR}/generated/rootns_data.cc)
add_custom_command(
  OUTPUT ${_rootdata_out}
  COMMAND ${CMAKE_COMMAND} -DHINTS=${_rootdata_dir}/root.hints -DKEYS=${_rootdata_dir}/root.key
          -DOUT=${_rootdata_out} -P ${CMAKE_CURRENT_LIST_DIR}/rootdata-gen.cmake
  DEPENDS ${_rootdata_dir}/root.hints ${_rootdata_dir}/root.key
          ${CMAKE_CURRENT_LIST_DIR}/rootdata-gen.cmake
  COMMENT "Generating built-in root hints and trust anchors"
  VERBATIM)
target_sources(tarndns PRIVATE ${_rootdata_out})
