# The names of gcc's -f, -m and -W options, for kivcpp to tell an option gcc takes from
# one it would refuse: asked of gcc (`--help=...`) when kiv is configured and written
# to gcc_option_names.h, one string a line, sorted (byte order); a name that ends in '=' takes a
# value. When no gcc answers the list is empty and kivcpp takes every such option.
set(KIV_OPTIONS_GCC "" CACHE STRING "gcc asked for the names of its options (default: the C compiler when it is gcc, else gcc)")

set(kiv_options_gcc "${KIV_OPTIONS_GCC}")
if(NOT kiv_options_gcc)
  if(CMAKE_C_COMPILER_ID STREQUAL "GNU")
    set(kiv_options_gcc "${CMAKE_C_COMPILER}")
  else()
    find_program(kiv_found_gcc gcc)
    if(kiv_found_gcc)
      set(kiv_options_gcc "${kiv_found_gcc}")
    endif()
  endif()
endif()

set(kiv_option_names "")
if(kiv_options_gcc)
  execute_process(COMMAND ${kiv_options_gcc} --help=common --help=optimizers --help=warnings
                          --help=target --help=c --help=c++
                  OUTPUT_VARIABLE kiv_help ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" kiv_help_lines "${kiv_help}")
    foreach(line IN LISTS kiv_help_lines)
      if(line MATCHES "^  (-[fmW][^ \t=<\\[]*=?)")
        list(APPEND kiv_option_names "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES kiv_option_names)
    list(SORT kiv_option_names)
  endif()
endif()

set(kiv_option_text "")
foreach(name IN LISTS kiv_option_names)
  string(APPEND kiv_option_text "\"${name}\",\n")
endforeach()
file(WRITE ${KIV_GENERATED_DIR}/gcc_option_names.h.new
     "// Written by cmake/gcc_options.cmake: gcc's -f, -m and -W option names, sorted, as\n"
     "// the entries of an initializer list.\n${kiv_option_text}")
configure_file(${KIV_GENERATED_DIR}/gcc_option_names.h.new ${KIV_GENERATED_DIR}/gcc_option_names.h COPYONLY)
