# cmake -DHINTS=<file> -DKEYS=<file> -DOUT=<file> -P rootdata-gen.cmake
# Writes a C++ source holding both files as strings, comments and blank lines
# removed (the files' own headers are not ours to ship).
function(strip_file in outvar)
  file(STRINGS ${in} lines)
  set(text "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]*;.*$" "" line "${line}")
    string(STRIP "${line}" stripped)
    if(NOT stripped STREQUAL "")
      string(APPEND text "${line}\n")
    endif()
  endforeach()
  set(${outvar} "${text}" PARENT_SCOPE)
endfunction()
strip_file(${HINTS} hints)
strip_file(${KEYS} keys)
file(WRITE ${OUT}.tmp
"// Generated from ${HINTS} and ${KEYS}; do not edit.\n"
"extern const char dns_rootns_hints_data[];\n"
"extern const char dns_rootns_keys_data[];\n"
"const char dns_rootns_hints_data[] = R\"rootdata(${hints})rootdata\";\n"
"const char dns_rootns_keys_data[] = R\"rootdata(${keys})rootdata\";\n")
file(RENAME ${OUT}.tmp ${OUT})
