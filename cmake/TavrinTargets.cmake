# Helpers shared by every subsystem folder.

# Warnings are errors in our own code only, unless TAVRIN_WERROR is OFF (for
# packagers building with another compiler, whose new warnings should not
# break their build).
function(tavrin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    -Wno-missing-field-initializers)
  if(TAVRIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12 at -O3 (Release) reports -Wrestrict and -Wmaybe-uninitialized
    # inside libstdc++'s string code where there is no such fault (GCC bug
    # 105651 and its kin); there they stay warnings. Debug and RelWithDebInfo
    # builds, which CI runs, keep them errors.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE
        $<$<CONFIG:Release>:-Wno-error=restrict -Wno-error=maybe-uninitialized>)
    endif()
  endif()
endfunction()

# tavrin_library(<folder> [DEPS <targets>...])
# One static library per source folder: every .cpp below src/<folder> (ui/
# subfolders included), named tavrin_<folder>.
function(tavrin_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp")
  add_library(tavrin_${folder} STATIC ${sources})
  target_include_directories(tavrin_${folder} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(tavrin_${folder} PUBLIC ${ARG_DEPS})
  tavrin_warnings(tavrin_${folder})
endfunction()

# tavrin_test(<folder> [DEPS <targets>...])
# One GoogleTest binary per test folder, registered with CTest as one test.
function(tavrin_test folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/tests/${folder}/*.cpp")
  add_executable(test_${folder} ${sources})
  target_include_directories(test_${folder} PRIVATE "${PROJECT_SOURCE_DIR}/src"
    "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(test_${folder} PRIVATE tavrin_${folder} ${ARG_DEPS}
    tavrin_testsupport GTest::gtest GTest::gmock)
  tavrin_warnings(test_${folder})
  add_test(NAME ${folder} COMMAND test_${folder} --gtest_color=no)
  set_tests_properties(${folder} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TAVRIN_TEST=1")
endfunction()
