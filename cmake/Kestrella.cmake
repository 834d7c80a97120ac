# Project-wide build settings and the helpers every library folder uses.

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
# Everything may end up inside the plug-in's shared object.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

find_program(KESTRELLA_CCACHE ccache)
if(KESTRELLA_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${KESTRELLA_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER "${KESTRELLA_CCACHE}")
endif()

set(KESTRELLA_SANITIZER "" CACHE STRING "address (with undefined) or thread")
if(KESTRELLA_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KESTRELLA_ASAN=1)
elseif(KESTRELLA_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(KESTRELLA_TSAN=1)
endif()
if(KESTRELLA_SANITIZER)
  # A sanitizer report needs function names and line tables, which -g1
  # keeps; full debug information made the sanitized objects several times
  # larger and slower to compile and link. -Og keeps every check as exact
  # and compiles the coroutine-heavy daemon units in two thirds of the time
  # -O1 takes (a third of -O2's), which is what lets CI fit two cores.
  # Both come after the build type's -O2 -g, so they win.
  add_compile_options(-Og -g1)
endif()

# mold links the large test executables in a fraction of the time ld takes.
# The plug-in bundles, whose exports a version script controls, keep the
# default linker.
find_program(KESTRELLA_MOLD mold)
if(KESTRELLA_MOLD AND (CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR
    (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1)))
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-fuse-ld=mold>)
endif()

# Third-party packages from Debian. spdlog and fmt are not linked as shared
# libraries, so the plug-in's shared object carries no dependency on (or clash
# with) a copy the host process may have loaded: third-party/ compiles them
# once into static libraries, and the packages' header-only targets, which
# the folders link, are pointed at those.
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
set_property(TARGET fmt::fmt-header-only PROPERTY INTERFACE_COMPILE_DEFINITIONS "")
set_property(TARGET fmt::fmt-header-only PROPERTY INTERFACE_LINK_LIBRARIES kestrella_fmt)
set_property(TARGET spdlog::spdlog_header_only PROPERTY INTERFACE_COMPILE_DEFINITIONS "")
set_property(TARGET spdlog::spdlog_header_only PROPERTY INTERFACE_LINK_LIBRARIES kestrella_spdlog)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(benchmark QUIET)
include(GoogleTest)
enable_testing()

# Warnings for our own code only.
function(kestrella_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # g++ 12 at -O3 reports members of std::variant alternatives and string
  # copies as uninitialised, overlapping or out of bounds where they are not
  # (tens of kilobytes of text for the protocol messages alone). The release
  # build is what a newcomer's first run compiles, so these four are off there;
  # the debug and sanitizer builds and newer compilers keep them as errors.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      $<$<CONFIG:Release>:-Wno-maybe-uninitialized -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow>)
  endif()
endfunction()

# Outputs of the build that tests run or load (programs, plug-in bundles)
# are named relative to the top of the build tree and found at run time from
# the running executable (kestrella_testing/build_tree.hpp): a compile
# command that held the absolute path of the checkout would miss the
# compiler cache in every other clone.
add_library(kestrella_build_tree INTERFACE)
target_include_directories(kestrella_build_tree INTERFACE ${PROJECT_SOURCE_DIR}/testing/include)

# kestrella_build_paths(<target> <PRIVATE|PUBLIC|INTERFACE> NAME=<path> ...)
# Defines each NAME as a string literal: <path> (an absolute path in the build
# tree, generator expressions allowed) relative to the top of the build tree.
# The code passes it to kestrella_testing::build_tree_path().
function(kestrella_build_paths target scope)
  set(definitions)
  foreach(entry IN LISTS ARGN)
    if(NOT entry MATCHES "^([A-Za-z_][A-Za-z_0-9]*)=(.+)$")
      message(FATAL_ERROR "kestrella_build_paths: expected NAME=path, got '${entry}'")
    endif()
    list(APPEND definitions "${CMAKE_MATCH_1}=\"$<PATH:RELATIVE_PATH,${CMAKE_MATCH_2},${CMAKE_BINARY_DIR}>\"")
  endforeach()
  target_compile_definitions(${target} ${scope} ${definitions})
  target_link_libraries(${target} ${scope} kestrella_build_tree)
endfunction()

# kestrella_shadow_warnings(<target> ...): -Wshadow as an error, for the
# targets whose code is free of it. (g++ also counts a name declared in the
# condition of each branch of an if / else-if chain as shadowing the one
# before, so such chains use a name per branch.)
function(kestrella_shadow_warnings)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -Wshadow)
  endforeach()
endfunction()

# kestrella_library(<name> [STATIC|SHARED|INTERFACE] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Public headers live in <folder>/include.
function(kestrella_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kestrella_warnings(${name})
endfunction()

# kestrella_unity_library(<target>): a library whose sources share heavy
# headers and instantiate the same templates (asio's coroutines, the JSON
# layer, fmt) compiles its sources in batches: a batch costs little more than
# its largest member, because each template is instantiated and compiled once
# per batch instead of once per file. Helpers in a source file's anonymous
# namespace therefore need names no other file of the library uses.
#
# The batches are our own files, which include their members by paths
# relative to themselves: CMake's own batches include them by absolute
# paths, so a compiler cache keyed on the checkout-relative command line
# (scripts/test) would miss every batch in another checkout of the same
# tree, such as CI's fresh clone. In a target that runs Qt's moc, a source
# that moc must read (it declares a meta-object or includes moc output)
# stays out of the batches and in the target, and so do generated sources
# (the build tree may lie inside the checkout): the target, not a batch,
# orders them after the step that writes them.
function(kestrella_unity target)
  get_target_property(automoc ${target} AUTOMOC)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(unity_dir "${binary_dir}/CMakeFiles/${target}.dir/KestrellaUnity")
  set(kept)
  set(batch)
  set(index 0)
  foreach(source IN LISTS sources)
    set(member OFF)
    if(NOT source MATCHES "\\$<" AND source MATCHES "\\.(cpp|cc|cxx)$")
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" NORMALIZE member)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${path}" NORMALIZE generated)
      if(generated)
        set(member OFF)
      endif()
      if(member AND automoc)
        file(STRINGS "${path}" for_moc REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|QML_ELEMENT|#include .*moc")
        if(for_moc)
          set(member OFF)
        endif()
      endif()
    endif()
    if(NOT member)
      list(APPEND kept "${source}")
      continue()
    endif()
    list(APPEND batch "${path}")
    list(LENGTH batch size)
    if(size EQUAL 8)
      _kestrella_unity_batch(unity "${unity_dir}" ${index} ${batch})
      list(APPEND kept "${unity}")
      set(batch)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  list(LENGTH batch size)
  if(index EQUAL 0 AND size LESS 2)
    # Nothing to share a unit with: the target stays as it was made.
    return()
  endif()
  if(batch)
    _kestrella_unity_batch(unity "${unity_dir}" ${index} ${batch})
    list(APPEND kept "${unity}")
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

function(_kestrella_unity_batch out unity_dir index)
  set(file "${unity_dir}/unity_${index}.cpp")
  set(content "// Generated: one compilation unit for these sources.\n")
  foreach(path IN LISTS ARGN)
    file(RELATIVE_PATH relative "${unity_dir}" "${path}")
    string(APPEND content "#include \"${relative}\"\n")
  endforeach()
  # Rewritten only when the batch changes, so a new configure rebuilds
  # nothing.
  file(CONFIGURE OUTPUT "${file}" CONTENT "${content}" @ONLY)
  set(${out} "${file}" PARENT_SCOPE)
endfunction()

function(kestrella_unity_library target)
  kestrella_unity(${target})
  # A source's coroutine frames over its own anonymous-namespace types read,
  # inside a batch, like header types with internal linkage; they are not.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Every static and object library of the tree compiles in unity batches
# once all folders have made their targets: most of a library source's
# compile time goes to the headers and templates it shares with the other
# sources of its library (the interface's view models spend four fifths of
# theirs on Qt, QCoro and the state's headers), so a batch of eight costs
# about as much as two of its members. Helpers in a source's anonymous
# namespace therefore need names no other file of its library uses. A
# library sets KESTRELLA_UNITY to OFF to keep one unit per source.
function(_kestrella_unity_libraries dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(unity ${target} KESTRELLA_UNITY)
    if(type MATCHES "^(STATIC|OBJECT)_LIBRARY$" AND NOT unity STREQUAL "OFF")
      kestrella_unity_library(${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _kestrella_unity_libraries(${subdir})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _kestrella_unity_libraries ${PROJECT_SOURCE_DIR})

# kestrella_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# One gtest executable; every test case becomes a CTest test.
option(KESTRELLA_TEST_PROGRAMS_WHOLE "Run each unit-test program as one CTest test" OFF)
# kestrella_test_code(<target>): under the sanitizers a test program's own
# sources compile at -O0. They are half the build's units and mostly
# templates (GoogleTest, coroutines), which compile two to three times faster
# unoptimised; the libraries and programs they test keep -Og.
#
# Test programs also compile as unity builds: their sources include the
# same heavy headers (GoogleTest, asio, the daemon's state) and instantiate
# the same templates, so compiling a batch of them as one unit costs little
# more than its largest member. Helpers in a test file's anonymous namespace
# therefore need names that do not clash with another file's.
function(kestrella_test_code target)
  if(KESTRELLA_SANITIZER)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  kestrella_unity(${target})
  # Included into a unity unit, a test file reads to the compiler like a
  # header, so fixtures in its anonymous namespace would be reported as
  # header types with internal linkage; they are not.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Tests that share a resource lock (the end-to-end stacks) run one at a
# time. There are two locks: the whole-system tests' (kestrella_e2e_stack)
# and the interface's (kestrella_ui_e2e_stack), so at most two stacks run at
# once, each in a private tree. One chain alone took longer than every other
# test together, and so set the length of a two-core run. The locked tests
# start first (a high COST), so that the rest fill the cores beside them
# instead of leaving one core working through a chain alone at the end.
# Every test that takes a lock sets COST ${KESTRELLA_LOCKED_TEST_COST} as well.
set(KESTRELLA_LOCKED_TEST_COST 1000)

function(kestrella_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK;SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  # A program that several folders fill is made first and finished here.
  if(TARGET ${name})
    target_sources(${name} PRIVATE ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  kestrella_warnings(${name})
  kestrella_test_code(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(extra_properties)
  if(ARG_RESOURCE_LOCK)
    list(APPEND extra_properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK} COST ${KESTRELLA_LOCKED_TEST_COST})
  endif()
  # Whole-system scenarios are not unit tests; everything else is.
  set(labels "unit;${ARG_LABELS}")
  if("e2e" IN_LIST ARG_LABELS)
    set(labels "${ARG_LABELS}")
  endif()
  if("e2e" IN_LIST ARG_LABELS OR NOT KESTRELLA_TEST_PROGRAMS_WHOLE)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}" ${extra_properties})
  else()
    # One CTest entry per unit-test program: a sanitizer build spends a
    # third of a second starting each process, which over hundreds of tests
    # costs more than the tests themselves. gtest still reports every test.
    # A large program runs as SHARDS entries (GoogleTest's own sharding),
    # so that its tests still spread over the cores.
    if(ARG_SHARDS AND ARG_SHARDS GREATER 1)
      math(EXPR last "${ARG_SHARDS} - 1")
      foreach(shard RANGE ${last})
        add_test(NAME ${name}_shard_${shard} COMMAND ${name})
        set_tests_properties(${name}_shard_${shard} PROPERTIES TIMEOUT 900 LABELS "${labels}" ${extra_properties}
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
      endforeach()
    else()
      add_test(NAME ${name} COMMAND ${name})
      set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS "${labels}" ${extra_properties})
    endif()
  endif()
endfunction()

# kestrella_benchmark(<name> SOURCES ... [DEPS ...]): built only when Google
# Benchmark is present; never part of the test run.
function(kestrella_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  kestrella_warnings(${name})
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/KestrellaBundle.cmake)
