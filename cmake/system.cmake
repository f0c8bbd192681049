# What the ISO dialect of kiv knows of the machine, found when kiv is configured and
# compiled in through system_config.h:
#  - the system include list: the directories the installed C compiler searches for
#    <...> includes (`CC -E -v -x c /dev/null`), in its order;
#  - the machine macros: those object-like macros that the compiler predefines
#    (`CC -dM -E -x c /dev/null`) and that describe the machine: the families in
#    kiv_machine_families below, less those in kiv_not_machine (the compiler's own
#    identity, its options and the standard's macros, which the dialect sets itself).
#  - for kivcpp, the compiler's predefined macros for the options that commonly change
#    them (gcc_macros_config.h, at the end).
# The compiler asked is KIV_SYSTEM_CC, else cc, gcc or clang from the PATH, else the C++
# compiler that builds kiv, run in C mode. When none answers, the include list falls
# back to /usr/local/include, the multiarch directory and /usr/include, and no machine
# macro is predefined. KIV_SYSTEM_INCLUDE_DIRS (a CMake list) replaces the list found.

set(KIV_SYSTEM_CC "" CACHE STRING "C compiler asked for the system include list and the machine macros")
set(KIV_SYSTEM_INCLUDE_DIRS "" CACHE STRING "System include list of the ISO dialect (default: the C compiler's)")

set(kiv_machine_families
    "^__(linux|gnu_linux|unix|ELF)__$" "^__(linux|unix)$"
    "^__(x86_64|amd64|k8|i[3-6]86|aarch64)(__)?$" "^__code_model_[a-z]+__$"
    "^__(MMX|SSE[0-9_]*|SSE[0-9]?_MATH|MMX_WITH_SSE|FXSR|AVX[0-9A-Z_]*)__$" "^__SEG_(FS|GS)$"
    "^_?_(LP64|ILP32)(__)?$" "^__CHAR_BIT__$" "^__(CHAR|WCHAR)_UNSIGNED__$" "^__SIZEOF_[A-Z0-9_]+__$"
    "^__BIGGEST_ALIGNMENT__$" "^__[A-Z0-9_]+_(MAX|MIN|WIDTH|TYPE)__$"
    "^__(FLT|DBL|LDBL|BFLT)[0-9]*X?_[A-Z0-9_]+__$" "^__DECIMAL_DIG__$"
    "^__(BYTE_ORDER|FLOAT_WORD_ORDER)__$" "^__ORDER_[A-Z]+_ENDIAN__$"
    "^__(USER_LABEL|REGISTER)_PREFIX__$")
set(kiv_not_machine "^__(DEC[0-9_]|GCC|GNUC|GXX|clang|llvm|STDC)")

# Asks one compiler; sets ${prefix}_ANSWERED, ${prefix}_DIRS and ${prefix}_MACROS (the
# body of the C initializer list, one entry a line).
function(kiv_ask_compiler prefix)
  set(${prefix}_ANSWERED FALSE PARENT_SCOPE)
  execute_process(COMMAND ${ARGN} -E -v -x c /dev/null
                  OUTPUT_QUIET ERROR_VARIABLE verbose RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT verbose MATCHES "#include <\\.\\.\\.> search starts here:\n(.*)\nEnd of search list")
    return()
  endif()
  string(REPLACE "\n" ";" lines "${CMAKE_MATCH_1}")
  set(dirs "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ +(.+)$")
      string(REGEX REPLACE " \\(framework directory\\)$" "" dir "${CMAKE_MATCH_1}")
      list(APPEND dirs "${dir}")
    endif()
  endforeach()
  execute_process(COMMAND ${ARGN} -dM -E -x c /dev/null
                  OUTPUT_VARIABLE defines ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    return()
  endif()
  string(REPLACE "\n" ";" lines "${defines}")
  list(SORT lines)
  set(macros "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^#define ([A-Za-z_][A-Za-z0-9_]*)( (.*))?$")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(value "${CMAKE_MATCH_3}")
    if(name MATCHES "${kiv_not_machine}")
      continue()
    endif()
    foreach(family IN LISTS kiv_machine_families)
      if(name MATCHES "${family}")
        string(REPLACE "\\" "\\\\" value "${value}")
        string(REPLACE "\"" "\\\"" value "${value}")
        string(APPEND macros "  {\"${name}\", \"${value}\"}, \\\n")
        break()
      endif()
    endforeach()
  endforeach()
  set(${prefix}_ANSWERED TRUE PARENT_SCOPE)
  set(${prefix}_DIRS "${dirs}" PARENT_SCOPE)
  set(${prefix}_MACROS "${macros}" PARENT_SCOPE)
endfunction()

set(kiv_candidates "")
if(KIV_SYSTEM_CC)
  list(APPEND kiv_candidates "${KIV_SYSTEM_CC}")
else()
  foreach(cc cc gcc clang)
    find_program(kiv_cc_path ${cc} NO_CACHE)
    if(kiv_cc_path)
      list(APPEND kiv_candidates "${kiv_cc_path}")
      break()
    endif()
  endforeach()
endif()
list(APPEND kiv_candidates "${CMAKE_CXX_COMPILER}")

set(kiv_sys_ANSWERED FALSE)
foreach(cc IN LISTS kiv_candidates)
  kiv_ask_compiler(kiv_sys ${cc})
  if(kiv_sys_ANSWERED)
    message(STATUS "kiv: system include list and machine macros from ${cc}")
    set(kiv_sys_CC "${cc}")
    break()
  endif()
endforeach()
if(NOT kiv_sys_ANSWERED)
  message(WARNING "kiv: no C compiler answered; the ISO dialect gets a default include list and no machine macros")
  set(kiv_sys_DIRS /usr/local/include)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    list(APPEND kiv_sys_DIRS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
  list(APPEND kiv_sys_DIRS /usr/include)
  set(kiv_sys_MACROS "")
endif()
if(KIV_SYSTEM_INCLUDE_DIRS)
  set(kiv_sys_DIRS "${KIV_SYSTEM_INCLUDE_DIRS}")
endif()

set(kiv_dirs_text "")
foreach(dir IN LISTS kiv_sys_DIRS)
  string(REPLACE "\\" "\\\\" dir "${dir}")
  string(REPLACE "\"" "\\\"" dir "${dir}")
  string(APPEND kiv_dirs_text "  \"${dir}\", \\\n")
endforeach()

set(KIV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
# Written through configure_file, so that an unchanged answer rebuilds nothing.
file(WRITE ${KIV_GENERATED_DIR}/system_config.h.new
     "// Written by cmake/system.cmake when kiv was configured.\n"
     "#define KIV_SYSTEM_INCLUDE_DIRS \\\n${kiv_dirs_text}\n"
     "#define KIV_MACHINE_MACROS \\\n${kiv_sys_MACROS}\n")
configure_file(${KIV_GENERATED_DIR}/system_config.h.new ${KIV_GENERATED_DIR}/system_config.h COPYONLY)

# gcc's predefined macros for the options that commonly change them, learned from the
# compiler that answered above for kivcpp (preprocessor/gcc_macros.cpp composes a command
# line of them from these sets and asks the compiler at run time for any other): each
# set as -dM lists it, its lines kept once in a table that all sets share, and the
# compiler's identity, so that a changed compiler is asked again instead. -nostdinc
# leaves out the macros of the C library's stdc-predef.h, which the dialect reads itself.
set(kiv_macro_flags
    -ansi -std=c89 -std=c90 -std=iso9899:1990 -std=iso9899:199409 -std=c99 -std=c9x
    -std=iso9899:1999 -std=iso9899:199x -std=c11 -std=c1x -std=iso9899:2011 -std=c17
    -std=c18 -std=iso9899:2017 -std=iso9899:2018 -std=c2x -std=gnu89 -std=gnu90
    -std=gnu99 -std=gnu9x -std=gnu11 -std=gnu1x -std=gnu17 -std=gnu18 -std=gnu2x
    -O1 -O2 -O3 -Os -Og -Ofast
    -fpic -fPIC -fpie -fPIE -fno-pic -fno-PIC -fno-pie -fno-PIE -pthread)
set(kiv_macros_text "")
set(kiv_macro_lines_text "")
set(kiv_macro_sets_text "")
set(kiv_macro_line_count 0)
set(kiv_macros_cc "")
set(kiv_macros_real "")
set(kiv_macros_size 0)
set(kiv_macros_mtime 0)
if(kiv_sys_ANSWERED)
  set(kiv_macros_cc "${kiv_sys_CC}")
  if(NOT IS_ABSOLUTE "${kiv_macros_cc}")
    find_program(kiv_macros_cc_path "${kiv_macros_cc}" NO_CACHE)
    set(kiv_macros_cc "${kiv_macros_cc_path}")
  endif()
endif()
if(kiv_macros_cc)
  file(REAL_PATH "${kiv_macros_cc}" kiv_macros_real)
  file(SIZE "${kiv_macros_real}" kiv_macros_size)
  file(TIMESTAMP "${kiv_macros_real}" kiv_macros_mtime "%s" UTC)
  set(kiv_set_index 0)
  foreach(flag "" ${kiv_macro_flags})
    if(flag STREQUAL "")
      set(flag_args "")
    else()
      set(flag_args "${flag}")
    endif()
    execute_process(COMMAND ${kiv_macros_cc} -dM -E -nostdinc -x c /dev/null ${flag_args}
                    OUTPUT_VARIABLE defines ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      continue()
    endif()
    # As C text before the list is split, so that no ';', '[' or ']' of a value is
    # taken for CMake's list syntax.
    string(REPLACE "\\" "\\\\" defines "${defines}")
    string(REPLACE "\"" "\\\"" defines "${defines}")
    string(REPLACE ";" "\\073" defines "${defines}")
    string(REPLACE "[" "\\133" defines "${defines}")
    string(REPLACE "]" "\\135" defines "${defines}")
    string(REGEX REPLACE "\n$" "" defines "${defines}")
    string(REPLACE "\n" ";" lines "${defines}")
    set(indices "")
    foreach(line IN LISTS lines)
      string(MD5 key "${line}")
      if(NOT DEFINED kiv_macro_line_${key})
        set(kiv_macro_line_${key} ${kiv_macro_line_count})
        math(EXPR kiv_macro_line_count "${kiv_macro_line_count} + 1")
        string(APPEND kiv_macro_lines_text "    \"${line}\",\n")
      endif()
      string(APPEND indices "${kiv_macro_line_${key}},")
    endforeach()
    string(APPEND kiv_macros_text "static const unsigned short learned_set_${kiv_set_index}[] = {${indices}0};\n")
    list(LENGTH lines count)
    string(APPEND kiv_macro_sets_text "    {\"${flag}\", learned_set_${kiv_set_index}, ${count}},\n")
    math(EXPR kiv_set_index "${kiv_set_index} + 1")
  endforeach()
  message(STATUS "kiv: predefined macros of ${kiv_set_index} option sets from ${kiv_macros_cc}")
endif()
string(REPLACE "\\" "\\\\" kiv_macros_cc_c "${kiv_macros_cc}")
string(REPLACE "\"" "\\\"" kiv_macros_cc_c "${kiv_macros_cc_c}")
string(REPLACE "\\" "\\\\" kiv_macros_real_c "${kiv_macros_real}")
string(REPLACE "\"" "\\\"" kiv_macros_real_c "${kiv_macros_real_c}")
file(WRITE ${KIV_GENERATED_DIR}/gcc_macros_config.h.new
     "// Written by cmake/system.cmake when kiv was configured; read by gcc_macros.cpp only.\n"
     "static constexpr char configured_cc[] = \"${kiv_macros_cc_c}\";\n"
     "static constexpr char configured_cc_real[] = \"${kiv_macros_real_c}\";\n"
     "static constexpr long long configured_cc_size = ${kiv_macros_size};\n"
     "static constexpr long long configured_cc_mtime = ${kiv_macros_mtime};\n"
     "static const char *const learned_lines[] = {\n${kiv_macro_lines_text}    nullptr};\n"
     "${kiv_macros_text}"
     "static const LearnedSet learned_sets[] = {\n${kiv_macro_sets_text}    {nullptr, nullptr, 0}};\n")
configure_file(${KIV_GENERATED_DIR}/gcc_macros_config.h.new ${KIV_GENERATED_DIR}/gcc_macros_config.h COPYONLY)
