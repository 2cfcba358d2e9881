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
  if(QUILLORA_TEST_SOURCES)
    quillora_chosen_test_sources(sources)
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} test_support GTest::gmock GTest::gtest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300)
endfunction()

# QUILLORA_TEST_SOURCES (a file of source paths from the root, one a line): a test program with
# a listed file is built of its listed files and of its files that define no test (fixtures,
# helpers, parameter instantiations), its other tests left out; a program without one stays
# whole. The ThreadSanitizer pass of the test run builds only the files that hold the tests it
# runs again.
set(QUILLORA_TEST_SOURCES "" CACHE FILEPATH "Build the test programs of these test files only (and their helper files)")
function(quillora_chosen_test_sources variable)
  file(STRINGS "${QUILLORA_TEST_SOURCES}" chosen)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUILLORA_TEST_SOURCES}")
  set(kept "")
  set(listed FALSE)
  foreach(source IN LISTS ${variable})
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source}")
    if(relative IN_LIST chosen)
      list(APPEND kept "${source}")
      set(listed TRUE)
    else()
      file(STRINGS "${source}" tests REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
      if(NOT tests)
        list(APPEND kept "${source}")
      endif()
    endif()
  endforeach()
  if(listed)
    set(${variable} ${kept} PARENT_SCOPE)
  endif()
endfunction()

# quillora_bench(<name> [LINKS ...]): one Google Benchmark program (built, not run by CTest).
function(quillora_bench name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} benchmark::benchmark)
endfunction()

# Options of the test run's sanitizer builds (scripts/run-sanitized-suite), off in an ordinary build:
#   QUILLORA_PCH              precompile the headers most files include (the standard library,
#                             nlohmann-json, GoogleTest, Qt) once for the whole build, in one
#                             header per kind of target (quillora_shared_pch), which every target
#                             of that kind reuses: parsing them costs a sanitized unit about 5
#                             CPU-s, loading the header a fraction of a second, and one header a
#                             target cost more than it saved on targets of one or two units.
#   QUILLORA_COLD_CXX_FLAGS   extra flags for the code outside QUILLORA_HOT_PATHS (CI uses -O0:
#                             most code is compiled far more often than the tests run it hot, and
#                             -O0 halves the sanitized compile; the test code itself is cold).
#   QUILLORA_HOT_PATHS        folders (a regular expression over paths from the root) whose code
#                             the tests run hot: the model interpreter and its kernels, signal
#                             processing, audio conversion. They keep the build type's flags.
#   QUILLORA_UNITY            compile each target's files in batches of QUILLORA_UNITY_BATCH_SIZE,
#                             each batch one translation unit, so that the inline code of the
#                             standard library and nlohmann-json is generated once per batch
#                             instead of once per file. Files of one target must therefore not
#                             define file-local names (anonymous namespaces, statics) twice.
option(QUILLORA_PCH "Precompile the common heavy headers once for every target of a kind" OFF)
option(QUILLORA_UNITY "Build every target of two files or more as a unity build" OFF)
set(QUILLORA_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity file when QUILLORA_UNITY is on")
set(QUILLORA_COLD_CXX_FLAGS "" CACHE STRING "Extra compile flags for the code outside QUILLORA_HOT_PATHS")
set(QUILLORA_HOT_PATHS "^(Platform/(ML|DSP|Audio)|Sources/Sonvale/Shared/(Signal|Arrays|Audio))(/|$)" CACHE STRING
    "Folders whose code keeps the build type's flags when QUILLORA_COLD_CXX_FLAGS is set")

# The libraries whose compile settings (include folders, definitions) reach a target: those it
# links and, through them, what they link publicly (a private link of a static library is only
# passed on to the linker, as $<LINK_ONLY:...>, and brings no settings).
function(quillora_usage_closure target out)
  set(seen "")
  get_target_property(pending ${target} LINK_LIBRARIES)
  if(NOT pending)
    set(pending "")
  endif()
  while(pending)
    list(POP_FRONT pending current)
    if(current MATCHES "^\\$<LINK_ONLY:" OR current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      set(current ${aliased})
    endif()
    list(APPEND seen ${current})
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND pending ${interface})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# quillora_shared_pch(<out> <kind>...): the target holding the precompiled header of one kind of
# target, made on first use. The compiler takes a precompiled header only where the settings it
# checks match those it was made with: the optimisation level (hot or cold code), position
# independent code (every user is compiled -fPIC, executables too), and no definition the user lacks
# (Qt's, so a header with Qt for the targets that use Qt only). Definitions a user adds that the
# holder lacks are allowed; those of this tree name folders and files, which no precompiled
# header reads.
function(quillora_shared_pch out)
  string(JOIN "_" kind ${ARGN})
  set(holder quillora_pch_${kind})
  set(${out} ${holder} PARENT_SCOPE)
  if(TARGET ${holder})
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/SharedPch/${kind}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Holds the precompiled header of the ${kind} targets.\n")
  add_library(${holder} OBJECT ${source})
  set(headers <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstring> <filesystem> <fstream>
      <functional> <map> <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string>
      <string_view> <thread> <unordered_map> <utility> <variant> <vector> <nlohmann/json.hpp>)
  target_link_libraries(${holder} PRIVATE dep::json)
  if("cold" IN_LIST ARGN)
    separate_arguments(cold_flags UNIX_COMMAND "${QUILLORA_COLD_CXX_FLAGS}")
    target_compile_options(${holder} PRIVATE ${cold_flags})
  endif()
  if("gtest" IN_LIST ARGN)
    target_link_libraries(${holder} PRIVATE GTest::gtest GTest::gmock)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  if("qtcore" IN_LIST ARGN OR "qtwidgets" IN_LIST ARGN)
    target_link_libraries(${holder} PRIVATE Qt6::Core)
    list(APPEND headers <QObject> <QString> <QStringList> <QTimer> <QPointer> <QVariant>
         <QCoreApplication> <QMetaObject>)
  endif()
  if("qtwidgets" IN_LIST ARGN)
    target_link_libraries(${holder} PRIVATE Qt6::Widgets)
    list(APPEND headers <QWidget> <QApplication> <QLabel> <QPushButton> <QVBoxLayout> <QHBoxLayout>)
  endif()
  list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM headers APPEND ">")
  target_precompile_headers(${holder} PRIVATE ${headers})
endfunction()

function(quillora_tune_target target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|SHARED_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources cpp_count)
  if(cpp_count EQUAL 0)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${dir})
  # (every target starts with the options of the tree's top folder)
  get_target_property(options ${target} COMPILE_OPTIONS)
  get_directory_property(tree_options DIRECTORY ${CMAKE_SOURCE_DIR} COMPILE_OPTIONS)
  set(own_options FALSE)
  if(options AND NOT "${options}" STREQUAL "${tree_options}")
    set(own_options TRUE)
  endif()
  set(hot TRUE)
  if(QUILLORA_COLD_CXX_FLAGS AND NOT relative MATCHES "${QUILLORA_HOT_PATHS}")
    set(hot FALSE)
    separate_arguments(cold_flags UNIX_COMMAND "${QUILLORA_COLD_CXX_FLAGS}")
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${cold_flags}>")
  endif()
  if(QUILLORA_UNITY AND cpp_count GREATER 1)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${QUILLORA_UNITY_BATCH_SIZE})
    # Xlib's macros (None, Bool, Status, CursorShape, ...) break every header that follows them
    # in a unit, Qt's among them: a file that includes Xlib is compiled on its own.
    foreach(source IN LISTS sources)
      if(NOT IS_ABSOLUTE "${source}")
        set(source "${dir}/${source}")
      endif()
      file(STRINGS "${source}" xlib REGEX "^#include <X11/")
      if(xlib)
        set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  # A target with compile options of its own (another sanitizer, another code model) may not
  # match the shared header: it parses the headers itself.
  if(NOT QUILLORA_PCH OR own_options)
    return()
  endif()
  set(kind "")
  if(hot)
    list(APPEND kind hot)
  else()
    list(APPEND kind cold)
  endif()
  # An executable's files are compiled position independent as a library's are (-fPIC, which
  # links into a position independent executable as well as -fPIE does): one header serves both.
  if(type STREQUAL "EXECUTABLE")
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
  quillora_usage_closure(${target} closure)
  if("GTest::gtest" IN_LIST closure OR "GTest::GTest" IN_LIST closure)
    list(APPEND kind gtest)
  endif()
  if("Qt6::Widgets" IN_LIST closure)
    list(APPEND kind qtwidgets)
  elseif("Qt6::Core" IN_LIST closure)
    list(APPEND kind qtcore)
  endif()
  quillora_shared_pch(holder ${kind})
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# Applies quillora_tune_target to every target of the tree, once all of them exist.
function(quillora_tune_tree dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    quillora_tune_target(${target})
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    quillora_tune_tree(${child})
  endforeach()
endfunction()
