# Helpers that keep the per-folder build declarative: a folder's sources and
# its tests are found by globbing, so adding a class never touches CMake.

set(HALVORN_LIBRARIES "" CACHE INTERNAL "")

# halvorn_library(NAME DIR [DEPS ...] [DEFS ...] [INCLUDES ...])
# Builds DIR/*.cpp (not recursive: each folder is its own library) into the
# static library halvorn_NAME. Headers are included by their path from the
# project root, e.g. #include "engine/common/BitField.hpp".
function(halvorn_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;DEFS;INCLUDES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cpp")
  set(target halvorn_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${ARG_INCLUDES})
    set_property(TARGET ${target} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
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
  set_property(GLOBAL APPEND PROPERTY HALVORN_LIBRARY_LIST "${name}|${dir}")
endfunction()

# halvorn_link_group(NAME MEMBER...) makes halvorn_NAME, an interface library
# that links every member; members may call each other freely.
function(halvorn_link_group group)
  add_library(halvorn_${group} INTERFACE)
  foreach(member ${ARGN})
    target_link_libraries(halvorn_${group} INTERFACE halvorn_${member})
    get_target_property(type halvorn_${member} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      foreach(other ${ARGN})
        if(NOT other STREQUAL member)
          target_link_libraries(halvorn_${member} PUBLIC halvorn_${other})
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()

# One GoogleTest executable per library and kind of test, from the mirrored
# folder under tests/: *Test.cpp are unit tests, *IntegrationTest.cpp
# integration tests, *InteropTest.cpp interop tests against real clients.
# tests/<dir>/support/*.cpp are shared fixtures of that folder's tests.
function(halvorn_tests)
  include(GoogleTest)
  file(GLOB_RECURSE test_support CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/support/*.cpp")
  get_property(libs GLOBAL PROPERTY HALVORN_LIBRARY_LIST)
  foreach(entry ${libs})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 dir)
    file(GLOB all CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${dir}/*Test.cpp")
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
