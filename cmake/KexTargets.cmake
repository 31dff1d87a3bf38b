# The address-sanitizer build leaves out the programs whose tests drive the Windows build
# under Wine: it does not run them.
option(KEX_BUILD_WINE_TESTS "Build the test programs labelled wine" ON)
option(KEX_TEST_PCH "Precompile the test framework and common standard headers once for all test programs" ON)

# The target whose precompiled header (tests/support/test_prelude.h) every test program of
# the build tree reuses: parsing those headers once instead of in each test source is most
# of what the test programs cost to compile. Its compile flags are the test programs' own;
# -pthread on all of them, as the GTK flags bring it to some (a header precompiled without
# the macro it defines is refused).
function(kex_test_prelude_target)
  if(TARGET kex_test_prelude)
    return()
  endif()
  add_library(kex_test_prelude STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_prelude.cpp)
  target_link_libraries(kex_test_prelude PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(kex_test_prelude PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/test_prelude.h)
  kex_test_prelude_flags(kex_test_prelude)
endfunction()

function(kex_test_prelude_use target)
  target_precompile_headers(${target} REUSE_FROM kex_test_prelude)
  kex_test_prelude_flags(${target})
endfunction()

# Under ccache (CMAKE_CXX_COMPILER_LAUNCHER) sources built with a precompiled header are
# cached only with the sloppiness it asks for them: given to these targets alone.
function(kex_test_prelude_flags target)
  if(NOT WIN32)
    target_compile_options(${target} PRIVATE -pthread)
  endif()
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
endfunction()

# kex_add_test(<name> [WINDOWS] SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable; each test case becomes a CTest test carrying the labels
# (default: unit). Tests labelled threads start threads of the program's own and are
# what the thread-sanitizer build runs: the target kex_thread_tests builds just them. A
# test marked WINDOWS is a Windows program of the Windows build, run
# under Wine; the others belong to the Linux build.
function(kex_add_test name)
  cmake_parse_arguments(T "WINDOWS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT KEX_BUILD_TESTS OR (T_WINDOWS AND NOT WIN32) OR (WIN32 AND NOT T_WINDOWS))
    return()
  endif()
  if(NOT KEX_BUILD_WINE_TESTS AND "wine" IN_LIST T_LABELS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(KEX_TEST_PCH)
    kex_test_prelude_target()
    kex_test_prelude_use(${name})
  endif()
  # Labels go on through an include file: passing a list through PROPERTIES would be
  # flattened and every label after the first lost.
  if(WIN32)
    # Listing the tests needs Wine and its prefix, which exist when the tests run, not
    # necessarily when the program is linked.
    gtest_discover_tests(${name} TEST_LIST ${name}_TESTS DISCOVERY_TIMEOUT 120
                         DISCOVERY_MODE PRE_TEST)
  else()
    gtest_discover_tests(${name} TEST_LIST ${name}_TESTS DISCOVERY_TIMEOUT 60)
  endif()
  if("threads" IN_LIST T_LABELS)
    if(NOT TARGET kex_thread_tests)
      add_custom_target(kex_thread_tests)
    endif()
    add_dependencies(kex_thread_tests ${name})
  endif()
  set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_script}"
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
endfunction()
