# Helpers that keep the per-folder build declarative: a folder's sources and
# its tests are found by globbing, so adding a class never touches CMake.

# halvorn_library(NAME DIR [WITH DIR...] [DEPS ...] [DEFS ...] [INCLUDES ...])
# Builds DIR/*.cpp (not recursive: each folder is its own library) into the
# static library halvorn_NAME; the folders after WITH are built into the same
# library (their classes and DIR's call each other by design). Headers are
# included by their path from the project root, e.g.
# #include "engine/common/BitField.hpp". DEPS are the libraries directly
# below; there are no link groups, so a call that goes up does not link.
function(halvorn_library name dir)
  cmake_parse_arguments(ARG "" "" "WITH;DEPS;DEFS;INCLUDES" ${ARGN})
  set(sources "")
  foreach(folder ${dir} ${ARG_WITH})
    file(GLOB folder_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
    list(APPEND sources ${folder_sources})
  endforeach()
  set(target halvorn_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${ARG_INCLUDES})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    target_compile_definitions(${target} PUBLIC ${ARG_DEFS}
      HALVORN_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
      HALVORN_VERSION_MINOR=${PROJECT_VERSION_MINOR}
      HALVORN_VERSION_PATCH=${PROJECT_VERSION_PATCH}
      HALVORN_VERSION_TWEAK=${PROJECT_VERSION_TWEAK})
  else()
    # A folder without sources yet is a header-only interface library.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${ARG_INCLUDES})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    target_compile_definitions(${target} INTERFACE ${ARG_DEFS})
  endif()
  string(REPLACE ";" "," folders "${dir};${ARG_WITH}")
  set_property(GLOBAL APPEND PROPERTY HALVORN_LIBRARY_LIST "${name}|${folders}")
endfunction()

# One GoogleTest executable per library and kind of test, from the mirrored
# folder under tests/: *Test.cpp are unit tests, *IntegrationTest.cpp
# integration tests, *InteropTest.cpp interop tests against real clients.
# tests/support/*.cpp, the helpers every test may use, join each of them. A
# library made of several folders (WITH) gets the tests of all of them. Each
# executable links the engine as a whole (halvorn_engine) besides its own
# library: the engine's shared test fakes reach across its folders.
function(halvorn_tests)
  include(GoogleTest)
  file(GLOB_RECURSE test_support CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/support/*.cpp")
  get_property(libs GLOBAL PROPERTY HALVORN_LIBRARY_LIST)
  foreach(entry ${libs})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 folders)
    string(REPLACE "," ";" folders "${folders}")
    set(all "")
    foreach(dir ${folders})
      file(GLOB folder_tests CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${dir}/*Test.cpp")
      list(APPEND all ${folder_tests})
    endforeach()
    set(unit "")
    set(integration "")
    set(interop "")
    foreach(f ${all})
      if(f MATCHES "InteropTest\\.cpp$")
        list(APPEND interop ${f})
      elseif(f MATCHES "IntegrationTest\\.cpp$")
        list(APPEND integration ${f})
      else()
        list(APPEND unit ${f})
      endif()
    endforeach()
    foreach(kind unit integration interop)
      if(${kind})
        set(exe test_${name}_${kind})
        add_executable(${exe} ${${kind}} ${test_support})
        target_link_libraries(${exe} PRIVATE halvorn_${name} halvorn_engine halvorn_platform
          GTest::gmock GTest::gtest_main)
        target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
        target_compile_definitions(${exe} PRIVATE
          HALVORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
          HALVORN_BINARY_DIR="${PROJECT_BINARY_DIR}")
        gtest_discover_tests(${exe}
          PROPERTIES LABELS ${kind} TIMEOUT 300
          DISCOVERY_TIMEOUT 60)
      endif()
    endforeach()
  endforeach()
endfunction()
