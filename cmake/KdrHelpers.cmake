# kdr_library(<name> [SOURCES files...] [DEPS targets...])
# A static library of the current folder. Without SOURCES it takes every *.cpp of the
# folder (not of its sub-folders) but main.cpp. Includes are rooted at the repository top, so code
# writes #include "qrn/common/utils/KeldoraLogger.h".
function(kdr_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER A_SOURCES EXCLUDE REGEX "/main\\.cpp$")
  endif()
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC kdr_options ${A_DEPS})
  else()
    # A folder with headers only (or nothing yet) still gives a target to link against.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# Sources that reach for root (a private mount namespace, another user) give their
# executable the label "root", so that `ctest -L root` runs all that skip without it.
set(KDR_ROOT_HINTS "geteuid|enterPrivate|REQUIRE_PRIVATE|privateTmp\\(|privateRoots\\(|unshare|PrivateRoots\\.h|AgentSessionTest\\.h|RigTest\\.h")

# What every test program links: SIGPIPE ignored (TestProcessSetup.cpp) and the folders of
# this build (KdrTestPaths.h, included first in every test source).
function(kdr_test_support)
  if(TARGET kdr_test_support OR NOT KDR_TESTS)
    return()
  endif()
  add_library(kdr_test_support OBJECT ${PROJECT_SOURCE_DIR}/cmake/TestProcessSetup.cpp
    ${PROJECT_SOURCE_DIR}/cmake/KdrTestPaths.cpp)
  target_include_directories(kdr_test_support PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kdr_test_support PRIVATE kdr_options)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/cmake/KdrTestPaths.cpp PROPERTIES COMPILE_DEFINITIONS
    "KDR_SOURCE_DIR_TEXT=\"${PROJECT_SOURCE_DIR}\";KDR_BINARY_DIR_TEXT=\"${PROJECT_BINARY_DIR}\"")
  target_compile_options(kdr_test_support INTERFACE -include cmake/KdrTestPaths.h)
endfunction()

# kdr_tests([DIR folder] [DEPS targets...] [LABELS labels...] [OWN_PROCESSES executables...])
# One GoogleTest executable per tests/*_test.cpp file of the current folder (file names
# are unique across the repository). Every test runs with TZ=UTC and, like the agent,
# with SIGPIPE ignored; those of OWN_PROCESSES run, as root, where they see only their own
# processes (cmake/own-processes.sh).
function(kdr_tests)
  if(NOT KDR_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "DIR" "DEPS;LABELS;OWN_PROCESSES" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(exe ${src} NAME_WE)
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE kdr_options ${A_DEPS} kdr_test_support GTest::gmock GTest::gtest_main Threads::Threads)
    set(labels ${A_LABELS})
    file(STRINGS ${src} root_hints REGEX "${KDR_ROOT_HINTS}" LIMIT_COUNT 1)
    if(root_hints)
      list(APPEND labels root)
    endif()
    if(exe IN_LIST A_OWN_PROCESSES)
      set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/own-processes.sh)
    endif()
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TZ=UTC" LABELS "${labels}")
  endforeach()
endfunction()

