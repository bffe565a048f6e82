# Flags that only some compilers and linkers understand, in one place, so the
# build files above them read the same for every toolchain (GCC or clang with
# GNU ld on ELF systems today, MinGW for Windows later).

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(SKF_GNU_COMPILER ON)
else()
  set(SKF_GNU_COMPILER OFF)
endif()
# ELF targets linked by GNU ld or a linker that reads its options (gold, lld).
if(SKF_GNU_COMPILER AND NOT WIN32 AND NOT APPLE)
  set(SKF_ELF_LINKER ON)
else()
  set(SKF_ELF_LINKER OFF)
endif()

# Warnings for our own code only; warnings are errors.
add_library(skf_warnings INTERFACE)
if(SKF_GNU_COMPILER)
  target_compile_options(skf_warnings INTERFACE -Wall -Wextra -Werror)
elseif(MSVC)
  target_compile_options(skf_warnings INTERFACE /W4 /WX)
endif()

# Only what the code marks for export leaves a shared object. On Windows the
# export marking (dllexport and the module-definition file) already does this.
function(skf_hidden_visibility target)
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES
      CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
endfunction()

# Writes the GNU linker version script <map> and the Windows module-definition
# file <def> from <list>, one exported name per line. Both are rewritten only
# when their text changes, and the build is configured again when the list
# changes.
function(skf_generate_export_files list map def)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} names)
  set(map_text "{\n  global:\n")
  set(def_text "EXPORTS\n")
  foreach(name IN LISTS names)
    string(STRIP "${name}" name)
    if(name STREQUAL "")
      continue()
    endif()
    string(APPEND map_text "    ${name};\n")
    string(APPEND def_text "    ${name}\n")
  endforeach()
  string(APPEND map_text "  local:\n    *;\n};\n")
  file(CONFIGURE OUTPUT ${map} CONTENT "${map_text}" @ONLY)
  file(CONFIGURE OUTPUT ${def} CONTENT "${def_text}" @ONLY)
endfunction()

# Makes the shared library <target> export the names of <map> (ELF) or <def>
# (Windows) and nothing else. The MinGW linker refuses a listed name that
# nothing defines, so on Windows the list must be complete.
function(skf_restrict_exports target map def)
  if(WIN32)
    target_sources(${target} PRIVATE ${def})
  elseif(SKF_ELF_LINKER)
    target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
endfunction()

# A shared library whose every symbol must be resolved when it is linked.
# (Windows DLLs always are.)
function(skf_no_undefined target)
  if(SKF_ELF_LINKER)
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
endfunction()

# MinGW programs and the DLL carry their C and C++ runtimes (libgcc,
# libstdc++, winpthread) inside, so they depend on system DLLs only.
if(MINGW)
  add_link_options(-static)
endif()
