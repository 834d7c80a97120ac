# Helpers for the interface's folders: QML modules, tests with a Qt
# application, Quick Test programs and the QML lint test.

set(KESTRELLA_UI_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(KESTRELLA_UI_TESTING_DIR ${CMAKE_CURRENT_LIST_DIR}/../testing ABSOLUTE)

# Headless settings every interface test runs with. The runtime folder stands
# in for the session's own, which Qt wants private (mode 0700).
set(KESTRELLA_UI_RUNTIME_DIR ${CMAKE_BINARY_DIR}/ui/runtime)
# Preferences and login items of the tests stay in the build tree, never in
# the real home's ~/.config (QSettings and the autostart folder follow it).
set(KESTRELLA_UI_CONFIG_DIR ${CMAKE_BINARY_DIR}/ui/config)
file(MAKE_DIRECTORY ${KESTRELLA_UI_CONFIG_DIR})
# So does the QML engine's compiled-file cache (~/.cache otherwise).
set(KESTRELLA_UI_CACHE_DIR ${CMAKE_BINARY_DIR}/ui/cache)
file(MAKE_DIRECTORY ${KESTRELLA_UI_CACHE_DIR})
file(MAKE_DIRECTORY ${KESTRELLA_UI_RUNTIME_DIR})
file(CHMOD ${KESTRELLA_UI_RUNTIME_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# Qt 6.4 leaks a few scene-graph textures at exit; ui/testing/lsan-qt.supp
# names them (Qt frames only) and needs the slow unwinder to see them.
set(KESTRELLA_UI_TEST_ENVIRONMENT
  QT_QPA_PLATFORM=offscreen
  QT_QUICK_BACKEND=software
  XDG_RUNTIME_DIR=${KESTRELLA_UI_RUNTIME_DIR}
  XDG_CONFIG_HOME=${KESTRELLA_UI_CONFIG_DIR}
  XDG_CACHE_HOME=${KESTRELLA_UI_CACHE_DIR}
  # The interface's log of a test goes to the build tree, not to the log
  # folder the machine's users share.
  KESTRELLA_LOG_DIR=${CMAKE_BINARY_DIR}/ui/logs
  LSAN_OPTIONS=suppressions=${KESTRELLA_UI_TESTING_DIR}/lsan-qt.supp:fast_unwind_on_malloc=0:print_suppressions=0)

# Where kestrella_ui::testing::saveShot leaves its pictures.
set(KESTRELLA_UI_SHOTS_DIR ${CMAKE_BINARY_DIR}/ui/shots)

# kestrella_ui_qml_module(<target> URI Kestrella.<Name> QML_FILES ... [SOURCES ...] [DEPS ...])
# A static library with its QML module. Programs link it through
# kestrella_ui_link_qml_modules, which also imports its static plugin.
# Views load as qrc:/Kestrella/<Name>/<File>.qml (Qt 6.4 has no
# loadFromModule). A QML file that uses the module's own C++ types imports its
# module by name: Qt 6.4's implicit import of the file's qrc folder does not
# load the static plugin that registers them.
function(kestrella_ui_qml_module target)
  cmake_parse_arguments(ARG "" "URI" "QML_FILES;SOURCES;DEPS" ${ARGN})
  if(NOT ARG_URI MATCHES "^Kestrella\\.")
    message(FATAL_ERROR "kestrella_ui_qml_module(${target}): URI must be Kestrella.<Name>, got '${ARG_URI}'")
  endif()
  qt_add_library(${target} STATIC)
  # Under the sanitizers the views are not compiled to C++ ahead of time:
  # each compiled view is a large generated unit that the sanitizers make
  # slow to build, while the engine compiles the same file at load in a few
  # milliseconds. The lint test still checks every file; the other presets
  # keep the ahead-of-time compilation.
  set(cachegen)
  if(KESTRELLA_SANITIZER)
    set(cachegen NO_CACHEGEN)
  endif()
  # Every module builds on Qt Quick; saying so in its qmldir lets the QML
  # tools resolve its C++ types' bases for the modules that import it.
  qt_add_qml_module(${target}
    URI ${ARG_URI}
    VERSION 1.0
    DEPENDENCIES QtQuick
    ${cachegen}
    QML_FILES ${ARG_QML_FILES}
    SOURCES ${ARG_SOURCES})
  # The generated type registration includes the C++ headers by file name.
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick ${ARG_DEPS})
  kestrella_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY KESTRELLA_UI_QML_MODULES ${target})
endfunction()

# kestrella_ui_link_qml_modules(<program> <module target>...)
# Links each module's static plugin and imports it into the program, so that
# `import Kestrella.<Name>` and its qrc:/ files work.
function(kestrella_ui_link_qml_modules program)
  set(imports "")
  foreach(module ${ARGN})
    get_target_property(class_name ${module} QT_QML_MODULE_CLASS_NAME)
    get_target_property(plugin ${module} QT_QML_MODULE_PLUGIN_TARGET)
    if(NOT class_name OR NOT plugin)
      message(FATAL_ERROR "kestrella_ui_link_qml_modules(${program}): ${module} is not a QML module")
    endif()
    target_link_libraries(${program} PRIVATE ${plugin})
    string(APPEND imports "Q_IMPORT_QML_PLUGIN(${class_name})\n")
  endforeach()
  if(imports)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${program}_qml_plugins.cpp)
    file(CONFIGURE OUTPUT ${file}
      CONTENT "// Generated: the static QML plugins this program uses.\n#include <QtQml/qqmlextensionplugin.h>\n${imports}")
    target_sources(${program} PRIVATE ${file})
  endif()
endfunction()

# Splits <deps> into QML module targets and everything else.
function(_kestrella_ui_split_deps modules_out others_out)
  set(modules)
  set(others)
  foreach(dep ${ARGN})
    set(uri)
    if(TARGET ${dep})
      get_target_property(uri ${dep} QT_QML_MODULE_URI)
    endif()
    if(uri)
      list(APPEND modules ${dep})
    else()
      list(APPEND others ${dep})
    endif()
  endforeach()
  set(${modules_out} ${modules} PARENT_SCOPE)
  set(${others_out} ${others} PARENT_SCOPE)
endfunction()

# One CTest test for a UI test program, with the headless environment and
# labels unit;ui; <timeout> empty takes <default_timeout>. Further arguments
# go to the program.
function(_kestrella_ui_add_test name timeout default_timeout)
  if(NOT timeout)
    set(timeout ${default_timeout})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${ARGN})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${timeout} LABELS "unit;ui" ENVIRONMENT "${KESTRELLA_UI_TEST_ENVIRONMENT}")
endfunction()

# kestrella_ui_test(<name> SOURCES ... [DEPS ...] [TIMEOUT s] [ARGS ...])
# A GoogleTest program whose main creates a QGuiApplication (offscreen and the
# software scene graph unless the environment says otherwise). QML modules in
# DEPS are linked and imported. One CTest test, labels unit;ui, that runs the
# program with ARGS.
function(kestrella_ui_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;ARGS" ${ARGN})
  _kestrella_ui_split_deps(modules others ${ARG_DEPS})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE
    ${others} kestrella_ui_testing kestrella_ui_gtest_main
    Qt6::Test Qt6::Gui Qt6::Quick GTest::gtest GTest::gmock Threads::Threads)
  kestrella_ui_link_qml_modules(${name} ${modules})
  kestrella_warnings(${name})
  kestrella_test_code(${name})
  # Always one CTest test per program: gtest_discover_tests (CMake 3.25)
  # flattens its PROPERTIES into one list, which breaks a test environment
  # of several variables and two labels. gtest still reports every case.
  _kestrella_ui_add_test(${name} "${ARG_TIMEOUT}" 300 ${ARG_ARGS})
endfunction()

# kestrella_qml_test(<name> DIR <folder> [DEPS ...] [TIMEOUT s])
# A Qt Quick Test program over the tst_*.qml files in <folder>. Its setup
# (ui/testing/src/quick_test_main.cpp) sets the headless defaults and the
# import paths; the QML modules in DEPS are linked and imported, which
# registers their C++ types. One CTest test, labels unit;ui. The test's
# folder is given on its command line (-input) and the import path relative
# to the build tree, so that the compile command names no absolute path
# and the compiler cache serves every checkout.
function(kestrella_qml_test name)
  cmake_parse_arguments(ARG "" "DIR;TIMEOUT" "DEPS" ${ARGN})
  get_filename_component(dir ${ARG_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB qml_tests CONFIGURE_DEPENDS ${dir}/tst_*.qml)
  if(NOT qml_tests)
    message(FATAL_ERROR "kestrella_qml_test(${name}): no tst_*.qml in ${dir}")
  endif()
  _kestrella_ui_split_deps(modules others ${ARG_DEPS})
  add_executable(${name} ${KESTRELLA_UI_TESTING_DIR}/src/quick_test_main.cpp ${qml_tests})
  set_source_files_properties(${qml_tests} PROPERTIES HEADER_FILE_ONLY ON)
  target_compile_definitions(${name} PRIVATE KESTRELLA_QML_TEST_NAME=${name})
  kestrella_build_paths(${name} PRIVATE KESTRELLA_UI_QML_DIR=${QT_QML_OUTPUT_DIRECTORY})
  target_link_libraries(${name} PRIVATE ${others} kestrella_ui_testing Qt6::QuickTest Qt6::Quick Qt6::Qml)
  kestrella_ui_link_qml_modules(${name} ${modules})
  kestrella_warnings(${name})
  kestrella_test_code(${name})
  _kestrella_ui_add_test(${name} "${ARG_TIMEOUT}" 120 -input ${dir})
  set_property(GLOBAL APPEND PROPERTY KESTRELLA_UI_QML_TEST_FILES ${qml_tests})
endfunction()

# ui_qmllint: every module's lint target (Qt 6.4 makes one per module and
# groups them under all_qmllint), then qmllint over the Quick Test files,
# then our own rule over every QML file of ui/: a Text, Label or TextEdit
# whose text is not a fixed string says textFormat PlainText.
# qmllint fails on any warning; infos such as an unused import pass.
function(kestrella_ui_add_qmllint_test)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_property(qml_tests GLOBAL PROPERTY KESTRELLA_UI_QML_TEST_FILES)
  set(lint_target "")
  if(TARGET all_qmllint)
    set(lint_target all_qmllint)
  endif()
  string(REPLACE ";" "|" qml_tests "${qml_tests}")
  add_test(NAME ui_qmllint
    COMMAND ${CMAKE_COMMAND}
      -D BINARY_DIR=${CMAKE_BINARY_DIR}
      -D LINT_TARGET=${lint_target}
      -D QMLLINT=$<TARGET_FILE:Qt6::qmllint>
      -D IMPORT_DIR=${QT_QML_OUTPUT_DIRECTORY}
      -D "FILES=${qml_tests}"
      -D PYTHON=${Python3_EXECUTABLE}
      -D PLAIN_TEXT_LINT=${KESTRELLA_UI_CMAKE_DIR}/qml_plain_text_lint.py
      -D QML_SOURCE_DIR=${PROJECT_SOURCE_DIR}/ui
      -P ${KESTRELLA_UI_CMAKE_DIR}/qmllint.cmake)
  # It runs a build step in the build tree: nothing else may build meanwhile.
  set_tests_properties(ui_qmllint PROPERTIES LABELS "ui" TIMEOUT 300 RUN_SERIAL ON
    ENVIRONMENT "${KESTRELLA_UI_TEST_ENVIRONMENT}")
endfunction()


# ---- layers ----
# The interface's folders depend on each other only downward:
#   client <- state <- components <- devices, install <- settings,
#   diagnostics <- main-window <- settings/window <- shell/app
# (the main panel shows the settings' About view; the settings window shows
# the panel's Apps tab and the Devices tab).
# Each folder's libraries and QML modules declare their layer with
# kestrella_ui_layer(<layer> <target>...); kestrella_ui_check_layers() (at
# the end of ui/CMakeLists.txt) fails the configuration when a declared
# target links a declared target of a higher layer, or of another folder on
# its own layer. Tests and tools are not declared: they sit above all.
set(KESTRELLA_UI_LAYERS client state components devices install settings diagnostics main-window settings-window app)
set(KESTRELLA_UI_LAYER_RANK_client 0)
set(KESTRELLA_UI_LAYER_RANK_state 1)
set(KESTRELLA_UI_LAYER_RANK_components 2)
set(KESTRELLA_UI_LAYER_RANK_devices 3)
set(KESTRELLA_UI_LAYER_RANK_install 3)
set(KESTRELLA_UI_LAYER_RANK_settings 4)
set(KESTRELLA_UI_LAYER_RANK_diagnostics 4)
set(KESTRELLA_UI_LAYER_RANK_main-window 5)
set(KESTRELLA_UI_LAYER_RANK_settings-window 6)
set(KESTRELLA_UI_LAYER_RANK_app 7)

function(kestrella_ui_layer layer)
  if(NOT layer IN_LIST KESTRELLA_UI_LAYERS)
    message(FATAL_ERROR "kestrella_ui_layer: unknown layer '${layer}' (one of: ${KESTRELLA_UI_LAYERS})")
  endif()
  foreach(target ${ARGN})
    if(NOT TARGET ${target})
      message(FATAL_ERROR "kestrella_ui_layer(${layer}): no target ${target}")
    endif()
    set_property(TARGET ${target} PROPERTY KESTRELLA_UI_LAYER ${layer})
    set_property(GLOBAL APPEND PROPERTY KESTRELLA_UI_LAYERED_TARGETS ${target})
  endforeach()
endfunction()

# The declared targets a link item names: the item itself, or the targets
# inside $<LINK_ONLY:...> and the $<TARGET_NAME:...> CMake puts there.
function(_kestrella_ui_link_targets out)
  set(found)
  foreach(item ${ARGN})
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    string(REGEX REPLACE "^::@\\([^)]*\\)" "" item "${item}")
    if(TARGET ${item})
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
      list(APPEND found ${item})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(kestrella_ui_check_layers)
  get_property(targets GLOBAL PROPERTY KESTRELLA_UI_LAYERED_TARGETS)
  set(errors "")
  foreach(target ${targets})
    get_target_property(layer ${target} KESTRELLA_UI_LAYER)
    set(rank ${KESTRELLA_UI_LAYER_RANK_${layer}})
    set(links)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(items ${target} ${property})
      if(items)
        list(APPEND links ${items})
      endif()
    endforeach()
    _kestrella_ui_link_targets(deps ${links})
    list(REMOVE_DUPLICATES deps)
    foreach(dep ${deps})
      get_target_property(dep_layer ${dep} KESTRELLA_UI_LAYER)
      if(dep_layer AND NOT dep STREQUAL target)
        set(dep_rank ${KESTRELLA_UI_LAYER_RANK_${dep_layer}})
        if(dep_rank GREATER rank)
          string(APPEND errors "\n  ${target} (layer ${layer}) links ${dep} (layer ${dep_layer}, above it)")
        elseif(dep_rank EQUAL rank AND NOT dep_layer STREQUAL layer)
          string(APPEND errors "\n  ${target} (layer ${layer}) links ${dep} (layer ${dep_layer}, beside it)")
        endif()
      endif()
    endforeach()
  endforeach()
  if(errors)
    message(FATAL_ERROR "ui/ layering: a target links a folder above its own; "
      "take an interface or a callback from the app's wiring instead (ui/README.md):${errors}")
  endif()
endfunction()
