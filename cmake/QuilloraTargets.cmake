# Helpers shared by every folder's CMakeLists.txt.

# Adds every folder below `root` that holds a CMakeLists.txt, parents before children.
function(quillora_add_tree root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
       RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${root}/CMakeLists.txt
       ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir ${list_file} DIRECTORY)
    # Only the application's folders (and their tests) hold Qt objects that need moc.
    if(dir MATCHES "(^|/)Quillora(/|$)")
      set(CMAKE_AUTOMOC ON)
    else()
      set(CMAKE_AUTOMOC OFF)
    endif()
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
  endforeach()
endfunction()

# quillora_library(<target> [LINKS ...] [PRIVATE_LINKS ...])
# A static library made of every .cpp of the current folder. Its headers are included
# by their path below the tree root (e.g. "Sonvale/Shared/AppLogger.hpp").
function(quillora_library target)
  cmake_parse_arguments(ARG "" "" "LINKS;PRIVATE_LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # An executable's main.cpp lives beside its library but is not part of it.
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC
      ${CMAKE_SOURCE_DIR}/Sources ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_LINKS} Threads::Threads PRIVATE ${ARG_PRIVATE_LINKS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE
      ${CMAKE_SOURCE_DIR}/Sources ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_LINKS} Threads::Threads)
  endif()
endfunction()

# quillora_test(<name> [LINKS ...]): one GoogleTest executable made of every .cpp of the
# current folder, registered with CTest. Its main() (Tests/Support/TestMain.cpp) prepares the
# process environment the same way whether CTest or a developer starts it.
function(quillora_test name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()  # a suite whose first tests have not been written yet
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} test_support GTest::gmock GTest::gtest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300)
endfunction()

# quillora_bench(<name> [LINKS ...]): one Google Benchmark program (built, not run by CTest).
function(quillora_bench name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} benchmark::benchmark)
endfunction()
