# Helpers shared by every package's CMakeLists.txt.
#
#   dovretan_package(<pkg> SOURCES a.cpp b.cpp DEPS dovretan_common ...)
#     -> static library target dovretan_<pkg>; include root is the repository root,
#        so headers are included as "server/internal/<pkg>/x.h" or "common/x.h".
#   dovretan_test(<pkg> SOURCES x_test.cpp DEPS ...)
#     -> test executable dovretan_<pkg>_test linked with GoogleTest, registered in CTest.
#   dovretan_bench(<name> SOURCES x_bench.cpp DEPS ...)
#     -> benchmark executable (not run by CTest), with the server's allocator.
#   dovretan_allocator(<target>)
#     -> links the server's allocator (jemalloc) into an executable; nothing when sanitized.

# A test or benchmark that lists a missing source fails configure, so a lost file never turns
# into a silently skipped target. -DDOVRETAN_STRICT=OFF skips such a target with a warning
# instead (for a tree where a listed file is still being written).
option(DOVRETAN_STRICT "Fail configure when a listed source file is missing" ON)
function(_dovretan_sources_present out)
  set(ok TRUE)
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      set(ok FALSE)
      if(DOVRETAN_STRICT)
        message(FATAL_ERROR "missing source file ${src}")
      endif()
      message(WARNING "skipping a target: missing source file ${src}")
    endif()
  endforeach()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

function(dovretan_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(dovretan_${name} STATIC ${P_SOURCES})
  target_include_directories(dovretan_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(dovretan_${name} PUBLIC ${P_DEPS})
  target_compile_options(dovretan_${name} PRIVATE ${DOVRETAN_WARNINGS})
endfunction()

function(dovretan_test name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  _dovretan_sources_present(present ${P_SOURCES})
  if(NOT present OR NOT P_SOURCES)
    return()
  endif()
  add_executable(dovretan_${name}_test ${P_SOURCES})
  target_link_libraries(dovretan_${name}_test PRIVATE ${P_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(dovretan_${name}_test PRIVATE ${DOVRETAN_WARNINGS})
  gtest_discover_tests(dovretan_${name}_test DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "DOVRETAN_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

function(dovretan_bench name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  _dovretan_sources_present(present ${P_SOURCES})
  if(NOT present)
    return()
  endif()
  add_executable(dovretan_${name}_bench ${P_SOURCES})
  target_link_libraries(dovretan_${name}_bench PRIVATE ${P_DEPS} benchmark::benchmark)
  target_compile_options(dovretan_${name}_bench PRIVATE ${DOVRETAN_WARNINGS})
  # Figures of the code as the server runs it.
  dovretan_allocator(dovretan_${name}_bench)
endfunction()

# jemalloc replaces malloc and free for the whole process once the executable links it (it
# defines them, so even a linker that drops unused libraries keeps it); common/allocator_conf.cpp
# gives it the server's options.
function(dovretan_allocator target)
  if(TARGET PkgConfig::JEMALLOC)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/common/allocator_conf.cpp)
  endif()
endfunction()

# Embeds files as a C++ source: generates <out_cpp> defining
#   const std::span<const dovretan::embed::File> <symbol>()
# listing {name, bytes} for every file given (names relative to base_dir).
function(dovretan_embed target symbol base_dir)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embed.cpp)
  set(files ${ARGN})
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out_cpp} -DSYMBOL=${symbol} -DBASE=${base_dir}
            "-DFILES=${files}" -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
endfunction()
