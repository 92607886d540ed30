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
    kdr_unity(${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC kdr_options ${A_DEPS})
    set_property(GLOBAL APPEND PROPERTY KDR_LIBRARIES ${name})
    set_property(GLOBAL APPEND PROPERTY KDR_LIBRARY_DEPS ${A_DEPS})
  else()
    # A folder with headers only (or nothing yet) still gives a target to link against.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# What every test program links: SIGPIPE ignored (TestProcessSetup.cpp) and the folders of
# this build (KdrTestPaths.h, included first in every test source).
function(kdr_test_support)
  if(TARGET kdr_test_support OR NOT KDR_TESTS)
    return()
  endif()
  # The test programs' own code is most of what a test build compiles, and optimising it
  # (with the sanitizers' checks inlined into every assertion) doubles that; what the tests
  # exercise, the product code, keeps the build type's flags. Line tables are all the
  # sanitizers' reports and a backtrace need from it.
  add_library(kdr_test_code INTERFACE)
  target_compile_options(kdr_test_code INTERFACE -O0 -g1)
  add_library(kdr_test_support OBJECT ${PROJECT_SOURCE_DIR}/cmake/TestProcessSetup.cpp
    ${PROJECT_SOURCE_DIR}/cmake/KdrTestPaths.cpp)
  target_include_directories(kdr_test_support PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kdr_test_support PRIVATE kdr_options GTest::gtest PUBLIC kdr_test_code)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/cmake/KdrTestPaths.cpp PROPERTIES COMPILE_DEFINITIONS
    "KDR_SOURCE_DIR_TEXT=\"${PROJECT_SOURCE_DIR}\";KDR_BINARY_DIR_TEXT=\"${PROJECT_BINARY_DIR}\";KDR_PYTHON_TEXT=\"${Python3_EXECUTABLE}\"")
  target_compile_options(kdr_test_support INTERFACE "SHELL:-include cmake/KdrTestPaths.h" "SHELL:-include cmake/KdrRootTests.h")
endfunction()

# kdr_unsanitized(targets...)
# The stand-ins' programs run thousands of times a test run, each start of a sanitized
# one costing several times its work: they are built as the demo builds them.
function(kdr_unsanitized)
  if(KDR_SANITIZE)
    foreach(t ${ARGN})
      target_compile_options(${t} PRIVATE -fno-sanitize=all)
      target_link_options(${t} PRIVATE -fno-sanitize=all)
    endforeach()
  endif()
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
    if(exe IN_LIST A_OWN_PROCESSES)
      set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/own-processes.sh)
    endif()
    # Listed right after the link, in parallel with the rest of the build: at test time
    # that is a few hundred programs run one after another, a minute before the first test.
    gtest_discover_tests(${exe}
      DISCOVERY_MODE POST_BUILD
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TZ=UTC" LABELS "${A_LABELS}")
    kdr_root_labels(${exe} "${A_LABELS}")
  endforeach()
endfunction()


# The tests of a program that need root say so (KDR_ROOT_TESTS, cmake/KdrRootTests.h); the
# program names them right after it is linked (in parallel with the rest of the build, not
# one program after another when ctest starts; at test time only when that list is missing
# or older than the program) and they get the label "root" on top of LABELS.
# scripts/test.sh checks without root that exactly these skip.
function(kdr_root_labels exe labels)
  set(list ${CMAKE_CURRENT_BINARY_DIR}/${exe}_root_tests.txt)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${exe}_root_labels.cmake)
  add_custom_command(TARGET ${exe} POST_BUILD
    COMMAND sh -c "KDR_LIST_ROOT_TESTS=\"$1\" \"$2\" --gtest_filter=-* > /dev/null 2>&1 || rm -f \"$1\"" sh ${list} $<TARGET_FILE:${exe}>
    VERBATIM)
  file(GENERATE OUTPUT ${script} CONTENT "set(exe [==[$<TARGET_FILE:${exe}>]==])
set(list [==[${list}]==])
if(EXISTS \"\${exe}\")
  if(NOT EXISTS \"\${list}\" OR \"\${exe}\" IS_NEWER_THAN \"\${list}\")
    execute_process(COMMAND \"${CMAKE_COMMAND}\" -E env KDR_LIST_ROOT_TESTS=\${list} \${exe} --gtest_filter=-*
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
    if(NOT rc EQUAL 0)
      file(REMOVE \"\${list}\")
    endif()
  endif()
  if(EXISTS \"\${list}\")
    file(STRINGS \"\${list}\" names)
    foreach(name IN LISTS names)
      set_tests_properties(\"\${name}\" PROPERTIES LABELS [==[${labels};root]==])
    endforeach()
  endif()
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# Test builds link every test program against one shared library of the product code in
# place of the static libraries: a few hundred test programs otherwise each carry their
# own copy of it and of its debug information. A program a user or the appliance runs (the
# agent and its personalities, the stand-ins the scripts install) keeps the static ones: it
# runs wherever it is copied, with its build folder out of sight. A test program is one
# that links GoogleTest. Called once, after every folder.
function(kdr_finish)
  if(NOT KDR_TESTS OR NOT KDR_SHARED_PRODUCT)
    return()
  endif()
  get_property(libs GLOBAL PROPERTY KDR_LIBRARIES)
  get_property(deps GLOBAL PROPERTY KDR_LIBRARY_DEPS)
  set(externals)
  foreach(d IN LISTS deps)
    if(NOT d IN_LIST libs AND NOT d IN_LIST externals)
      list(APPEND externals ${d})
    endif()
  endforeach()
  set(stub ${PROJECT_BINARY_DIR}/generated/kdr_product.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// The product code comes in whole from its static libraries.\n")
  add_library(kdr_product SHARED ${stub})
  target_include_directories(kdr_product PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  set(archives)
  foreach(l IN LISTS libs)
    list(APPEND archives $<TARGET_FILE:${l}>)
  endforeach()
  add_dependencies(kdr_product ${libs})
  target_link_libraries(kdr_product PRIVATE -Wl,--whole-archive ${archives} -Wl,--no-whole-archive)
  target_link_libraries(kdr_product PUBLIC kdr_options ${externals})
  # Our static libraries outside the product (the simulated host's) stay private to it:
  # a test that links one of them too gets its own copy, not a second definition of the
  # same global, which the address sanitizer would report.
  set(private)
  set(queue ${externals})
  while(queue)
    list(POP_FRONT queue d)
    string(REGEX REPLACE "^\\$<.*:([A-Za-z0-9_]+)>$" "\\1" d "${d}")
    if(NOT TARGET ${d} OR d IN_LIST private OR d IN_LIST libs)
      continue()
    endif()
    get_target_property(type ${d} TYPE)
    get_target_property(imported ${d} IMPORTED)
    if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
      list(APPEND private ${d})
      get_target_property(more ${d} INTERFACE_LINK_LIBRARIES)
      if(more)
        list(APPEND queue ${more})
      endif()
    endif()
  endwhile()
  if(private)
    set(names)
    foreach(d IN LISTS private)
      list(APPEND names $<TARGET_FILE_NAME:${d}>)
    endforeach()
    string(JOIN ":" names ${names})
    target_link_options(kdr_product PRIVATE -Wl,--exclude-libs,${names})
  endif()
  set_property(TARGET kdr_product APPEND PROPERTY LINK_DEPENDS ${archives})
  # Every test program of the build: its product libraries give way to the shared one.
  get_property(dirs GLOBAL PROPERTY KDR_DIRECTORIES)
  foreach(dir IN LISTS dirs)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      get_target_property(links ${t} LINK_LIBRARIES)
      if(NOT links)
        continue()
      endif()
      set(test OFF)
      foreach(l IN LISTS links)
        if(l MATCHES "^GTest::" OR l STREQUAL "kdr_test_support")
          set(test ON)
        endif()
      endforeach()
      if(NOT test)
        continue()
      endif()
      set(kept)
      set(product OFF)
      foreach(l IN LISTS links)
        if(l IN_LIST libs)
          set(product ON)
        else()
          list(APPEND kept ${l})
        endif()
      endforeach()
      if(product)
        set_property(TARGET ${t} PROPERTY LINK_LIBRARIES kdr_product ${kept})
      endif()
    endforeach()
  endforeach()
endfunction()

# kdr_unity(<target>): the target's sources are compiled eight to a unit. They share most
# of their headers; so they are parsed, instantiated and generated once per unit, not once
# per file, which halves what a build compiles. Sources that cannot share a unit are listed
# in cmake/unity-alone.txt.
function(kdr_unity name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KDR_UNITY} UNITY_BUILD_BATCH_SIZE 8)
  set_property(GLOBAL APPEND PROPERTY KDR_UNITY_TARGETS ${name})
endfunction()

# The sources of cmake/unity-alone.txt are compiled each on its own, not in a unit with
# others. Called once, after every folder.
function(kdr_unity_alone)
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/unity-alone.txt alone REGEX "^[^#]")
  # An edit of the list configures again.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/cmake/unity-alone.txt)
  get_property(libs GLOBAL PROPERTY KDR_UNITY_TARGETS)
  foreach(l IN LISTS libs)
    get_target_property(sources ${l} SOURCES)
    get_target_property(dir ${l} SOURCE_DIR)
    foreach(src IN LISTS sources)
      get_filename_component(path ${src} ABSOLUTE BASE_DIR ${dir})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
      if(rel IN_LIST alone)
        set_source_files_properties(${path} TARGET_DIRECTORY ${l} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()
