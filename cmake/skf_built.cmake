# Writes skf/skf_built.h: which functions of skf.h this build of the library
# exports. Run as a script after the library is linked:
#   cmake -DLIBRARY=... -DNM=... -DHEADER=.../skf.h -DEXPORTS=.../exports.txt -DOUTPUT=... -P skf_built.cmake
# Functions the library does not define are declared again with an
# attribute that makes a call fail to compile with a message, instead of
# failing to link.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
file(STRINGS ${EXPORTS} names)
file(READ ${HEADER} header)
# One prototype a line, without the ';' that would split CMake lists.
string(REGEX REPLACE "[\r\n]+[ \t]+" " " header "${header}")
string(REGEX MATCHALL "SKF_EXPORT [A-Z]+ SKF_API [A-Za-z0-9_]+\\([^;]*\\)" prototypes "${header}")

set(built "")
set(missing "")
foreach(name IN LISTS names)
  if(symbols MATCHES "[ \t][TW] ${name}\n")
    string(APPEND built "#define SKF_BUILT_${name} 1\n")
  else()
    set(found "")
    foreach(p IN LISTS prototypes)
      if(p MATCHES "SKF_API ${name}\\(")
        set(found "${p}")
      endif()
    endforeach()
    if(found STREQUAL "")
      message(FATAL_ERROR "no prototype of ${name} in ${HEADER}")
    endif()
    string(APPEND missing "SKF_NOT_BUILT ${found};\n")
  endif()
endforeach()

file(WRITE ${OUTPUT}.tmp
"/* Generated when libskf was built: do not edit.
 * SKF_BUILT_<name> is defined for every function this build of the library
 * exports. The functions of skf.h it does not provide yet are declared
 * again below as unavailable: a call to one fails at compile time with
 * \"not built in this version of libskf\" instead of at link time. */
#ifndef SKF_SKF_BUILT_H
#define SKF_SKF_BUILT_H

${built}
#if defined(__has_attribute)
#if __has_attribute(__unavailable__)
#define SKF_NOT_BUILT __attribute__((__unavailable__(\"not built in this version of libskf\")))
#endif
#endif
#if !defined(SKF_NOT_BUILT) && (defined(__GNUC__) || defined(__clang__))
#define SKF_NOT_BUILT __attribute__((__deprecated__(\"not built in this version of libskf\")))
#endif
#ifndef SKF_NOT_BUILT
#define SKF_NOT_BUILT
#endif

${missing}
#endif /* SKF_SKF_BUILT_H */
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
