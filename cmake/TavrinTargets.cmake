# Helpers shared by every subsystem folder.

# Warnings are errors in our own code only, unless TAVRIN_WERROR is OFF (for
# packagers building with another compiler, whose new warnings should not
# break their build).
function(tavrin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    -Wno-missing-field-initializers)
  if(TAVRIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12 at -O3 (Release) reports -Wrestrict, -Wmaybe-uninitialized and
    # -Warray-bounds inside libstdc++'s string and vector code where there is
    # no such fault (GCC bug 105651 and its kin; a vector insert after a
    # push_back reads as a copy out of bounds); there they stay warnings.
    # Debug and RelWithDebInfo builds, which CI runs, keep them errors.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE
        $<$<CONFIG:Release>:-Wno-error=restrict -Wno-error=maybe-uninitialized
          -Wno-error=array-bounds>)
    endif()
  endif()
endfunction()

# Test code keeps only line tables in RelWithDebInfo builds (-g1): a
# backtrace still names functions, files and lines, and the test objects, the
# larger part of the build, compile about a quarter faster than with full
# debug information. Debug builds keep everything for the debugger.
function(tavrin_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
endfunction()

# tavrin_library(<folder> [DEPS <targets>...] [UI_DEPS <targets>...])
# One static library per source folder, named tavrin_<folder>: every .cpp
# below src/<folder> except its ui/ subfolder. The Qt code of a mixed
# subsystem lives in src/<folder>/ui/ and builds, with the application, into
# a library of its own, tavrin_<folder>_ui, linking the engine library, Qt
# Widgets and UI_DEPS: an engine library never sweeps in Qt code.
function(tavrin_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;UI_DEPS" ${ARGN})
  set(root "${PROJECT_SOURCE_DIR}/src/${folder}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${root}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "^${root}/ui/")
  # Headers are listed too: AUTOMOC then knows every Q_OBJECT header from the
  # list itself, and a header that arrives later (a pull, a rebase) changes
  # the glob, so the build regenerates instead of linking without its moc.
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS "${root}/*.h")
  list(FILTER headers EXCLUDE REGEX "^${root}/ui/")
  if(sources)
    add_library(tavrin_${folder} STATIC ${sources} ${headers})
    target_include_directories(tavrin_${folder} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(tavrin_${folder} PUBLIC ${ARG_DEPS})
    tavrin_warnings(tavrin_${folder})
    _tavrin_unity_batches(tavrin_${folder})
  else()
    # Headers only.
    add_library(tavrin_${folder} INTERFACE)
    target_include_directories(tavrin_${folder} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(tavrin_${folder} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS "${root}/ui/*.cpp")
  file(GLOB_RECURSE ui_headers CONFIGURE_DEPENDS "${root}/ui/*.h")
  if(ui_sources AND TAVRIN_BUILD_APP)
    add_library(tavrin_${folder}_ui STATIC ${ui_sources} ${ui_headers})
    target_include_directories(tavrin_${folder}_ui PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(tavrin_${folder}_ui PUBLIC tavrin_${folder} ${ARG_UI_DEPS}
      Qt6::Core Qt6::Gui Qt6::Widgets)
    set_target_properties(tavrin_${folder}_ui PROPERTIES AUTOMOC ON)
    tavrin_warnings(tavrin_${folder}_ui)
    _tavrin_unity_batches(tavrin_${folder}_ui)
  endif()
endfunction()

# With TAVRIN_UNITY on, a library's sources compile in batches of eight, one
# translation unit per batch, in the order of their paths (so a batch holds
# neighbouring sources of one folder, which share most of their includes).
# Eight keeps the rebuild after editing one source to a handful of its
# neighbours. A source with options of its own (another instruction set)
# stays out of the batches, as CMake does for any source with its own compile
# options or definitions. GCC takes a source included by a batch for a
# header, and a class of a header with a member of a type from an anonymous
# namespace is one it warns of (-Wsubobject-linkage: another translation unit
# including it would see another type); a batch is the only translation unit
# that includes its sources, so there the warning is off. The per-source build
# (the test command's) keeps it for our headers.
function(_tavrin_unity_batches target)
  if(TAVRIN_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE 8)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# tavrin_test(<folder> [DEPS <targets>...] [UI_DEPS <targets>...]
#             [SHARDS <n>] [UI_SHARDS <n>] [ALONE <suites>...] [UI_ALONE <suites>...])
# One GoogleTest binary per test folder: test_<folder> from tests/<folder>
# (its ui/ subfolder excepted) against tavrin_<folder>, and test_<folder>_ui
# from tests/<folder>/ui against tavrin_<folder>_ui when both exist. Each
# binary is one CTest test named after it, or with SHARDS (UI_SHARDS for the
# _ui binary) n > 1 the tests <name>-1of<n> ... <name>-<n>of<n>, each running
# one of n disjoint parts of the binary's tests (GoogleTest's sharding: every
# test runs in exactly one part), so that a long binary does not hold back
# ctest --parallel. Each test suite (or Suite.Test) named by ALONE (UI_ALONE)
# runs as its own CTest test <name>-<item> and in none of the others: a test
# that alone takes as long as the rest of the binary then does not lengthen a
# shard, and one that measures its own process (its heap, its page faults)
# does not depend on what earlier tests left behind.
function(tavrin_test folder)
  cmake_parse_arguments(ARG "" "SHARDS;UI_SHARDS" "DEPS;UI_DEPS;ALONE;UI_ALONE" ${ARGN})
  set(root "${PROJECT_SOURCE_DIR}/tests/${folder}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${root}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "^${root}/ui/")
  _tavrin_test_binary(${folder} tavrin_${folder} "${sources}" "${ARG_DEPS}" "${ARG_SHARDS}"
    "${ARG_ALONE}")

  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS "${root}/ui/*.cpp")
  if(ui_sources AND TARGET tavrin_${folder}_ui)
    _tavrin_test_binary(${folder}_ui tavrin_${folder}_ui "${ui_sources}"
      "${ARG_UI_DEPS};Qt6::Test" "${ARG_UI_SHARDS}" "${ARG_UI_ALONE}")
  endif()
endfunction()

# tavrin_test_needs(<target>...)
# Targets that CTest runs: the test-programs target builds them all (the test
# command builds that target, not every benchmark).
function(tavrin_test_needs)
  set_property(GLOBAL APPEND PROPERTY TAVRIN_TEST_PROGRAMS ${ARGN})
endfunction()

function(_tavrin_test_binary name library sources deps shards alone)
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE "${PROJECT_SOURCE_DIR}/src"
    "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(test_${name} PRIVATE ${library} ${deps}
    tavrin_testsupport GTest::gtest GTest::gmock)
  tavrin_warnings(test_${name})
  tavrin_test_code(test_${name})
  # The test files compile in batches, one translation unit per batch: the
  # headers every test file includes (GoogleTest, Qt, the document, the
  # window) are parsed once per batch instead of once per file, and they were
  # most of the test build's processor time. A helper in a test file's
  # anonymous namespace therefore needs a name no other file of its folder
  # uses. TAVRIN_UNITY_TESTS=OFF compiles each file alone (for quick
  # rebuilds while editing one test).
  if(TAVRIN_UNITY_TESTS)
    set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE 8)
  endif()
  # Debug sections are kept (for backtraces) but compressed: statically
  # linked test binaries otherwise take gigabytes per build folder.
  target_link_options(test_${name} PRIVATE LINKER:--compress-debug-sections=zlib)
  tavrin_test_needs(test_${name})
  set(environment "QT_QPA_PLATFORM=offscreen;TAVRIN_TEST=1")
  # The suites that run alone, and a filter that leaves them out of the rest.
  set(rest "")
  foreach(item IN LISTS alone)
    set(pattern "${item}")
    if(NOT pattern MATCHES "\\.")
      string(APPEND pattern ".*")
    endif()
    add_test(NAME ${name}-${item} COMMAND test_${name} --gtest_color=no
      "--gtest_filter=${pattern}")
    set_tests_properties(${name}-${item} PROPERTIES ENVIRONMENT "${environment}")
    string(APPEND rest ":${pattern}")
  endforeach()
  if(rest)
    string(SUBSTRING "${rest}" 1 -1 rest)
    set(rest "--gtest_filter=-${rest}")
  endif()
  if(NOT shards OR shards LESS 2)
    add_test(NAME ${name} COMMAND test_${name} --gtest_color=no ${rest})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
    return()
  endif()
  foreach(index RANGE 1 ${shards})
    math(EXPR shard "${index} - 1")
    add_test(NAME ${name}-${index}of${shards} COMMAND test_${name} --gtest_color=no ${rest})
    set_tests_properties(${name}-${index}of${shards} PROPERTIES ENVIRONMENT
      "${environment};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

# tavrin_write_target_list(<file>)
# Writes every target of the build, one line each: name, type, source folder,
# the targets and libraries it links directly and its source files, separated
# by tabs (lists by ';'). Called at the end of the configure, so the file
# always matches the build folder: scripts/check-layers reads it instead of
# configuring the build again.
function(tavrin_write_target_list file)
  set(dirs "${PROJECT_SOURCE_DIR}")
  set(text "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
        get_target_property(sources ${target} INTERFACE_SOURCES)
      else()
        get_target_property(links ${target} LINK_LIBRARIES)
        get_target_property(sources ${target} SOURCES)
      endif()
      get_target_property(source_dir ${target} SOURCE_DIR)
      if(NOT links)
        set(links "")
      endif()
      if(NOT sources)
        set(sources "")
      endif()
      string(APPEND text "${target}\t${type}\t${source_dir}\t${links}\t${sources}\n")
    endforeach()
  endwhile()
  file(WRITE "${file}" "${text}")
endfunction()

# tavrin_precompile_headers()
# With TAVRIN_PCH on, the libraries of src/ compile with a precompiled header
# of the standard and Qt headers most of their sources include: in a Qt
# source about three quarters of the preprocessed lines are Qt's and the
# standard library's, and parsing them was most of the build's processor
# time. Two headers serve every library, each built once by a target of its
# own and reused: one of standard headers for the engine libraries and one of
# standard and Qt headers for the interface libraries, whose sources all see
# Qt with its keyword macros off (QT_NO_KEYWORDS, set by tavrin_render_ui and
# so by every library that links it). A library of Qt that does not link
# tavrin_render_ui keeps compiling without one. Called once, after every
# library is defined. The sources still include what they use: the test
# build (scripts/test) turns TAVRIN_PCH off, so a missing include fails there.
# Only with GCC: clang takes a precompiled header only where the macros given
# on the command line are exactly those it was built with, which the engine
# libraries' are not.
function(tavrin_precompile_headers)
  if(NOT TAVRIN_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  # In at least a third of the engine sources (most are in nearly all).
  set(std_headers <algorithm> <array> <atomic> <bit> <condition_variable> <cstddef>
    <cstdint> <cstring> <deque> <expected> <filesystem> <functional> <limits> <map>
    <memory> <mutex> <optional> <span> <sstream> <stdexcept> <string> <string_view>
    <system_error> <thread> <tuple> <type_traits> <unordered_map> <utility> <variant>
    <vector>)
  # In at least a third of the Qt sources, directly or through our headers.
  set(qt_headers ${std_headers} <chrono> <cmath> <iterator> <list> <numeric>
    <QAbstractItemModel> <QAbstractScrollArea> <QApplication> <QBoxLayout> <QColor>
    <QDialog> <QEvent> <QFont> <QFontDatabase> <QFrame> <QGlyphRun> <QKeyEvent>
    <QKeySequence> <QLabel> <QLineEdit> <QList> <QLocale> <QMainWindow> <QMenu>
    <QObject> <QPainter> <QPointer> <QPushButton> <QRawFont> <QRect> <QRegularExpression>
    <QScreen> <QSize> <QString> <QStyle> <QStyleOption> <QTabWidget> <QTextDocument>
    <QTextLayout> <QTransform> <QUrl> <QWidget>)

  # GCC 12 reports, in the objects compiled with a precompiled header, the
  # flow warnings of libstdc++'s inlined string and vector code that it does
  # not report when the same headers are parsed: a string built by operator+
  # reads as a copy out of bounds.
  # There they stay warnings; the test build, without precompiled headers,
  # keeps them errors.
  set(options ${TAVRIN_PCH_OPTIONS} -Wno-error=array-bounds -Wno-error=restrict
    -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow
    -Wno-error=stringop-overread)

  # The two owners: an empty object library each, compiled with the flags
  # the libraries using their header have (a precompiled header is used only
  # by a compile whose macros and code generation options match its own).
  set(empty "${PROJECT_BINARY_DIR}/pch/empty.cpp")
  file(CONFIGURE OUTPUT "${empty}" CONTENT "")
  add_library(tavrin_pch_std OBJECT "${empty}")
  tavrin_warnings(tavrin_pch_std)
  target_compile_options(tavrin_pch_std PRIVATE ${options})
  target_precompile_headers(tavrin_pch_std PRIVATE ${std_headers})
  if(TARGET tavrin_render_ui)
    add_library(tavrin_pch_qt OBJECT "${empty}")
    target_link_libraries(tavrin_pch_qt PRIVATE Qt6::Core Qt6::Gui Qt6::Widgets)
    target_compile_definitions(tavrin_pch_qt PRIVATE QT_NO_KEYWORDS)
    tavrin_warnings(tavrin_pch_qt)
    target_compile_options(tavrin_pch_qt PRIVATE ${options})
    target_precompile_headers(tavrin_pch_qt PRIVATE ${qt_headers})
  endif()

  foreach(name IN LISTS TAVRIN_LAYERS)
    set(target tavrin_${name})
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    _tavrin_link_closure(${target} closure)
    if(NOT "Qt6::Core" IN_LIST closure)
      target_precompile_headers(${target} REUSE_FROM tavrin_pch_std)
    elseif(target STREQUAL "tavrin_render_ui" OR "tavrin_render_ui" IN_LIST closure)
      target_precompile_headers(${target} REUSE_FROM tavrin_pch_qt)
    else()
      continue()
    endif()
    target_compile_options(${target} PRIVATE ${options})
  endforeach()
endfunction()

# Every target <target> links, directly or through the libraries it links.
function(_tavrin_link_closure target out)
  set(found "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(NOT TARGET ${current})
      continue()
    endif()
    get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    get_target_property(type ${current} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    foreach(link IN LISTS links)
      if(link AND NOT link MATCHES "NOTFOUND$" AND NOT link IN_LIST found)
        list(APPEND found ${link})
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
