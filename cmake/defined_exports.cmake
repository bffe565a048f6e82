# Writes OUT, a module-definition file with the names of DEF that the object
# files listed in OBJECTS (a file, one path per line) define. Functions are
# added to the library family by family, while src/exports.txt lists them all
# from the start: the GNU linker skips listed names that nothing defines, the
# MinGW linker refuses them, so the DLL is linked with the defined part.
#   cmake -DNM=<nm> -DDEF=<skf.def> -DOBJECTS=<list file> -DOUT=<def> -P defined_exports.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${OBJECTS} objects)
set(defined "")
foreach(object IN LISTS objects)
  if(object STREQUAL "")
    continue()
  endif()
  execute_process(COMMAND ${NM} -g --defined-only ${object}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REGEX MATCHALL "[0-9a-fA-F]+ T [A-Za-z_][A-Za-z0-9_]*" lines "${symbols}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]+ T " "" name "${line}")
    list(APPEND defined ${name})
  endforeach()
endforeach()

file(STRINGS ${DEF} def_lines)
set(text "EXPORTS\n")
foreach(line IN LISTS def_lines)
  string(STRIP "${line}" name)
  if(name STREQUAL "" OR name STREQUAL "EXPORTS")
    continue()
  endif()
  if(name IN_LIST defined)
    string(APPEND text "    ${name}\n")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${OUT} CONTENT "${text}" @ONLY)
