# Helpers that keep the per-folder build declarative: a folder's sources and
# its tests are found by globbing, so adding a class never touches CMake.

# halvorn_library(NAME DIR [WITH DIR...] [DEPS ...] [DEFS ...] [INCLUDES ...])
# Builds DIR/*.cpp (not recursive: each folder is its own library) into the
# static library halvorn_NAME; the folders after WITH are built into the same
# library (their classes and DIR's call each other by design). Headers are
# included by their path from the project root, e.g.
# #include "engine/common/BitField.hpp". DEPS are the libraries directly
# below whose symbols the library uses and that no other entry brings; there
# are no link groups, so a call that goes up does not link. The ctest test
# LibraryDependencies (halvorn_dependency_check) holds DEPS to both.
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
  string(REPLACE ";" "," deps "${ARG_DEPS}")
  set_property(GLOBAL APPEND PROPERTY HALVORN_DEPS_GRAPH "${target}|${deps}")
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

# The libraries' DEPS as the linker sees them, for scripts/check-deps.py (the
# ctest test LibraryDependencies): one line per library of halvorn_library,
# and one per target its DEPS name that is not one (an interface library such
# as halvorn_engine, or a system library), each with its files and the
# targets it links in turn. The check reads the symbols of those files with
# nm and fails when a library uses one defined outside what its DEPS bring,
# or when an entry of DEPS could go without any symbol going unresolved.
function(halvorn_dependency_check)
  get_property(graph GLOBAL PROPERTY HALVORN_DEPS_GRAPH)
  set(lines "")
  set(known "")
  set(todo "")
  foreach(entry ${graph})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 target)
    list(GET parts 1 deps)
    list(APPEND known ${target})
    string(REPLACE "," ";" dep_list "${deps}")
    list(APPEND todo ${dep_list})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(file "")
    else()
      set(file "$<TARGET_FILE:${target}>")
    endif()
    string(APPEND lines "library\t${target}\t${file}\t${deps}\n")
  endforeach()
  # The other targets DEPS reach, followed down until only files remain.
  while(todo)
    list(POP_FRONT todo dep)
    if(dep IN_LIST known OR NOT TARGET ${dep})
      continue()
    endif()
    list(APPEND known ${dep})
    get_target_property(aliased ${dep} ALIASED_TARGET)
    if(aliased)
      string(APPEND lines "external\t${dep}\t\t${aliased}\n")
      list(APPEND todo ${aliased})
      continue()
    endif()
    get_target_property(type ${dep} TYPE)
    get_target_property(links ${dep} INTERFACE_LINK_LIBRARIES)
    set(files "")
    set(targets "")
    if(links)
      foreach(link ${links})
        if(TARGET ${link})
          list(APPEND targets ${link})
          list(APPEND todo ${link})
        elseif(IS_ABSOLUTE "${link}")
          list(APPEND files ${link})
        endif()
      endforeach()
    endif()
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND files "$<TARGET_FILE:${dep}>")
    endif()
    string(REPLACE ";" "," files "${files}")
    string(REPLACE ";" "," targets "${targets}")
    string(APPEND lines "external\t${dep}\t${files}\t${targets}\n")
  endwhile()
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/library-deps.txt" CONTENT "${lines}")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME LibraryDependencies
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/scripts/check-deps.py"
            "${PROJECT_BINARY_DIR}/library-deps.txt")
  # 77: a library of the graph is not built (a build of some targets only).
  set_tests_properties(LibraryDependencies PROPERTIES LABELS unit TIMEOUT 300 SKIP_RETURN_CODE 77)
endfunction()
