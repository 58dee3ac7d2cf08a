# The app's Qt layer: gui/ (controls, common, commands, view models, pages)
# and app/desktop/ (the Qt side of the shell). Kept apart from Halvorn.cmake
# because these libraries need moc and resources, and their tests need a
# QGuiApplication of their own instead of gtest_main.

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Quick QuickControls2 DBus Network Svg Test QuickTest)

set(HALVORN_QT_LIBRARIES "" CACHE INTERNAL "")

# halvorn_qt_library(NAME DIR [DEPS ...]): DIR/*.cpp with moc into the static
# library halvorn_NAME; headers by their path from the root, as elsewhere.
function(halvorn_qt_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.cpp")
  file(GLOB headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${dir}/*.hpp")
  set(target halvorn_${name})
  add_library(${target} STATIC ${sources} ${headers})
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  target_compile_definitions(${target} PUBLIC
    HALVORN_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    HALVORN_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    HALVORN_VERSION_PATCH=${PROJECT_VERSION_PATCH}
    HALVORN_VERSION_TWEAK=${PROJECT_VERSION_TWEAK})
  set_property(GLOBAL APPEND PROPERTY HALVORN_QT_LIBRARY_LIST "${name}|${dir}")
endfunction()

# One GoogleTest executable per Qt library from tests/<dir>/*Test.cpp, run by
# tests/gui/support/QtTestMain.cpp inside an offscreen QGuiApplication
# (label unit: no display is needed); *IntegrationTest.cpp likewise with the
# label integration.
function(halvorn_qt_tests)
  include(GoogleTest)
  file(GLOB_RECURSE test_support CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/support/*.cpp")
  get_property(libs GLOBAL PROPERTY HALVORN_QT_LIBRARY_LIST)
  foreach(entry ${libs})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 dir)
    file(GLOB all CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${dir}/*Test.cpp")
    set(unit "")
    set(integration "")
    foreach(f ${all})
      if(f MATCHES "IntegrationTest\\.cpp$")
        list(APPEND integration ${f})
      else()
        list(APPEND unit ${f})
      endif()
    endforeach()
    foreach(kind unit integration)
      if(${kind})
        set(exe test_${name}_${kind})
        file(GLOB fixtures CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/gui/support/*.cpp"
                                             "${PROJECT_SOURCE_DIR}/tests/gui/support/*.hpp")
        add_executable(${exe} ${${kind}} ${test_support} ${fixtures})
        set_target_properties(${exe} PROPERTIES AUTOMOC ON)
        target_link_libraries(${exe} PRIVATE halvorn_${name} halvorn_gui halvorn_engine halvorn_platform
          Qt6::Test GTest::gmock GTest::gtest)
        target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
        target_compile_definitions(${exe} PRIVATE
          HALVORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
          HALVORN_BINARY_DIR="${PROJECT_BINARY_DIR}")
        gtest_discover_tests(${exe}
          PROPERTIES LABELS ${kind} TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
          DISCOVERY_TIMEOUT 60
          DISCOVERY_MODE PRE_TEST)
      endif()
    endforeach()
  endforeach()
endfunction()

# The QML of the pages and controls and the SVG icons, in one qrc under
# qrc:/Halvorn/ (pages/, controls/, icons/).
function(halvorn_gui_resources target)
  file(GLOB qml CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}/gui"
    "${PROJECT_SOURCE_DIR}/gui/pages/*.qml" "${PROJECT_SOURCE_DIR}/gui/controls/*.qml"
    "${PROJECT_SOURCE_DIR}/gui/icons/*.svg")
  set(files "")
  foreach(f ${qml})
    list(APPEND files "${PROJECT_SOURCE_DIR}/gui/${f}")
    set_source_files_properties("${PROJECT_SOURCE_DIR}/gui/${f}" PROPERTIES QT_RESOURCE_ALIAS "${f}")
  endforeach()
  qt_add_resources(${target} halvorn_gui_qml PREFIX "/Halvorn" FILES ${files})
endfunction()

# Qt Quick Test: every tests/gui/qml/tst_*.qml, offscreen with the software
# renderer, label gui.
function(halvorn_qml_tests)
  set(dir "${PROJECT_SOURCE_DIR}/tests/gui/qml")
  file(GLOB mains CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT mains)
    return()
  endif()
  add_executable(test_gui_qml ${mains})
  set_target_properties(test_gui_qml PROPERTIES AUTOMOC ON)
  target_link_libraries(test_gui_qml PRIVATE halvorn_desktop halvorn_gui halvorn_engine halvorn_platform Qt6::QuickTest Qt6::Quick)
  target_include_directories(test_gui_qml PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(test_gui_qml PRIVATE
    HALVORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" HALVORN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  file(GLOB cases CONFIGURE_DEPENDS "${dir}/tst_*.qml")
  foreach(case ${cases})
    get_filename_component(caseName ${case} NAME_WE)
    add_test(NAME gui_qml_${caseName} COMMAND test_gui_qml -input ${case})
    set_tests_properties(gui_qml_${caseName} PROPERTIES LABELS gui TIMEOUT 300
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/gui/lsan.supp;HALVORN_DATA_DIR=${PROJECT_BINARY_DIR}/qmltests/${caseName};HOME=${PROJECT_BINARY_DIR}/qmltests/${caseName}-home")
  endforeach()
endfunction()
