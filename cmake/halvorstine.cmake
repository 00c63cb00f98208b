include(GoogleTest)

# The sanitizer build links the project's libraries as shared objects: its
# instrumented code is several times larger, and a dozen test executables
# each carrying a static copy of it would need gigabytes of disk.
option(HALVORSTINE_SHARED_LIBS "Link the project's own libraries as shared objects" OFF)
if(HALVORSTINE_SHARED_LIBS)
  set(HALVORSTINE_LIBRARY_TYPE SHARED)
else()
  set(HALVORSTINE_LIBRARY_TYPE STATIC)
endif()

# Static libraries as thin archives: they name their objects instead of
# holding a second copy of them.
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# Debug sections compressed in objects and executables: the Boost.Asio and
# Beast templates make them most of every file, and a clean checkout's two
# builds would otherwise need several gigabytes. gdb and valgrind read them.
add_compile_options(-gz)
add_link_options(-gz)

# halvorstine_library(<name> SOURCES ... DEPS ...)
# A library of one folder; headers are included by their path from the
# repository root ("platform/crypto/hash.hpp").
function(halvorstine_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} ${HALVORSTINE_LIBRARY_TYPE} ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# halvorstine_tests(<name> SOURCES ... DEPS ... [LABELS ...])
# A GoogleTest executable whose tests ctest discovers one by one.
function(halvorstine_tests name)
  if(NOT HALVORSTINE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "HALVORSTINE_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# halvorstine_bench(<name> SOURCES ... DEPS ...): build/bench/halvorstine_bench_<name>
function(halvorstine_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(halvorstine_bench_${name} ${ARG_SOURCES})
  target_link_libraries(halvorstine_bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(halvorstine_bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Translation units that pull in Boost.Beast take minutes and gigabytes to
# compile: put their targets in this pool (set_property(TARGET t PROPERTY
# JOB_POOL_COMPILE heavy)) so that a 2-core, 24 GiB machine never runs more
# than two at once.
set_property(GLOBAL APPEND PROPERTY JOB_POOLS heavy=2)
