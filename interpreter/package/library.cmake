# The interpreter as a library for embedders: libbrelk.a and libbrelk.so (with
# a soname) built from the interpreter's units (BRELK_SOURCES), and what `make install` puts
# beside them: brelk.h, the manual page brelk(3) with a page per function that
# leads to it, the pkg-config file brelk.pc and the CMake package that
# find_package(brelk) reads. The shell and the
# unit tests link the static library (target brelklib).

# The version is brelk.h's (BRELK_VERSION_MAJOR, _MINOR, _PATCH), read here so
# that the library, brelk.pc and the CMake package cannot tell another one.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/interpreter/brelk.h)
file(STRINGS ${CMAKE_SOURCE_DIR}/interpreter/brelk.h BRELK_VERSION_LINES
     REGEX "^#define BRELK_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "BRELK_VERSION_${part} ([0-9]+)" BRELK_MATCHED "${BRELK_VERSION_LINES}")
  if(NOT BRELK_MATCHED)
    message(FATAL_ERROR "interpreter/brelk.h does not define BRELK_VERSION_${part}")
  endif()
  set(BRELK_VERSION_${part} ${CMAKE_MATCH_1})
endforeach()
set(BRELK_VERSION ${BRELK_VERSION_MAJOR}.${BRELK_VERSION_MINOR}.${BRELK_VERSION_PATCH})
set(BRELK_SOVERSION ${BRELK_VERSION_MAJOR})
set(BRELK_LIBDIR lib)
set(BRELK_INCLUDEDIR include)
set(BRELK_PACKAGE_DIR ${CMAKE_CURRENT_LIST_DIR})
find_package(Threads REQUIRED)
set(BRELK_SOURCES
    interpreter/brelk.cpp interpreter/builtins.cpp interpreter/compile.cpp
    interpreter/eval.cpp interpreter/parser.cpp interpreter/stack.cpp
    interpreter/state.cpp interpreter/support.cpp interpreter/trace.cpp)

add_library(brelklib STATIC ${BRELK_SOURCES})
set_target_properties(brelklib PROPERTIES OUTPUT_NAME brelk)
target_include_directories(brelklib PUBLIC
                           $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/interpreter>
                           $<INSTALL_INTERFACE:${BRELK_INCLUDEDIR}>)
target_link_libraries(brelklib PUBLIC Threads::Threads)

# The shared library exports the functions of brelk.h alone (brelk.map).
add_library(brelk_shared SHARED ${BRELK_SOURCES})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRELK_PACKAGE_DIR}/brelk.map)
set_target_properties(brelk_shared PROPERTIES
                      OUTPUT_NAME brelk
                      VERSION ${BRELK_VERSION}
                      SOVERSION ${BRELK_SOVERSION}
                      LINK_DEPENDS ${BRELK_PACKAGE_DIR}/brelk.map)
target_include_directories(brelk_shared PUBLIC
                           $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/interpreter>
                           $<INSTALL_INTERFACE:${BRELK_INCLUDEDIR}>)
target_link_options(brelk_shared PRIVATE -Wl,--version-script=${BRELK_PACKAGE_DIR}/brelk.map
                    -Wl,--as-needed)
# A sanitizer's run-time library comes with the program, not with the library.
if(NOT SANITIZE)
  target_link_options(brelk_shared PRIVATE -Wl,--no-undefined)
endif()
target_link_libraries(brelk_shared PRIVATE Threads::Threads)

install(TARGETS brelklib brelk_shared EXPORT brelkTargets
        ARCHIVE DESTINATION ${BRELK_LIBDIR}
        LIBRARY DESTINATION ${BRELK_LIBDIR}
        INCLUDES DESTINATION ${BRELK_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/interpreter/brelk.h DESTINATION ${BRELK_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/man/brelk.3 DESTINATION share/man/man3)
# `man brelkEval` and every other function's name find brelk(3): a page per
# name, for each function the library exports (brelk.map), that sources it.
file(STRINGS ${BRELK_PACKAGE_DIR}/brelk.map BRELK_MAP_LINES REGEX "^    brelk")
string(REGEX MATCHALL "brelk[A-Za-z]+" BRELK_FUNCTIONS "${BRELK_MAP_LINES}")
set(BRELK_MAN_LINKS)
foreach(function ${BRELK_FUNCTIONS})
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/man3/${function}.3 CONTENT ".so man3/brelk.3\n")
  list(APPEND BRELK_MAN_LINKS ${CMAKE_BINARY_DIR}/man3/${function}.3)
endforeach()
install(FILES ${BRELK_MAN_LINKS} DESTINATION share/man/man3)

# The package: brelk::brelk is the shared library, brelk::static the static one.
set_target_properties(brelk_shared PROPERTIES EXPORT_NAME brelk)
set_target_properties(brelklib PROPERTIES EXPORT_NAME static)
install(EXPORT brelkTargets NAMESPACE brelk:: DESTINATION ${BRELK_LIBDIR}/cmake/brelk)
include(CMakePackageConfigHelpers)
configure_file(${BRELK_PACKAGE_DIR}/brelkConfig.cmake.in
               ${CMAKE_BINARY_DIR}/brelkConfig.cmake COPYONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/brelkConfigVersion.cmake
                                 VERSION ${BRELK_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/brelkConfig.cmake ${CMAKE_BINARY_DIR}/brelkConfigVersion.cmake
        DESTINATION ${BRELK_LIBDIR}/cmake/brelk)

# brelk.pc names the prefix given at install time (cmake --install --prefix),
# so it is written then.
install(CODE "
  set(BRELK_VERSION ${BRELK_VERSION})
  set(BRELK_LIBDIR ${BRELK_LIBDIR})
  set(BRELK_INCLUDEDIR ${BRELK_INCLUDEDIR})
  configure_file(${BRELK_PACKAGE_DIR}/brelk.pc.in ${CMAKE_BINARY_DIR}/brelk.pc @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/brelk.pc DESTINATION ${BRELK_LIBDIR}/pkgconfig)
