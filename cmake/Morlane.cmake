# Shared build rules for the project's own targets.

set(MORLANE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough)
if(MORLANE_WERROR)
  list(APPEND MORLANE_WARNINGS -Werror)
endif()

# The project's libraries are thin archives: they name their object files instead of copying
# them, which keeps a build tree's archives (over a gigabyte as full copies) off the disk. Nothing
# installs them.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# LLVM's linker where it is installed (scripts/bootstrap installs it): it links a test program
# against the project's archives and the WebRTC library in about a second, where the default
# linker takes eight to ten, and a build links some ninety programs.
find_program(MORLANE_LLD ld.lld)
if(MORLANE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

set(MORLANE_TEST_PROPERTIES "")
if(MORLANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Leaks of third-party libraries that our code cannot free; the tests' child processes
  # (the tools they run) inherit the setting.
  list(APPEND MORLANE_TEST_PROPERTIES ENVIRONMENT
       "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan-suppressions.txt")
endif()

# A fuzz build instruments all project code for coverage, so that libFuzzer is guided by the
# decoders themselves rather than by the harness alone (the sanitizer runtime provides the
# coverage callbacks to the other executables).
if(MORLANE_FUZZ AND MORLANE_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

option(MORLANE_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(MORLANE_SANITIZE_THREAD)
  if(MORLANE_SANITIZE)
    message(FATAL_ERROR "MORLANE_SANITIZE_THREAD cannot be combined with MORLANE_SANITIZE")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Clang's thread-safety analysis over the media code and its tests (the target
# morlane_media_tsa, built by the `tsa` and `clang-asan` presets): every finding is an error.
option(MORLANE_THREAD_SAFETY "Compile the media code with clang's thread-safety analysis as errors" OFF)
if(MORLANE_THREAD_SAFETY AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "MORLANE_THREAD_SAFETY needs clang")
endif()

# Precompiled headers under clang: the heavy third-party headers parsed once per target instead of
# once per source file. nlohmann's JSON reaches about 370 of the 600 files, GoogleTest and
# GoogleMock the 230 test files (one header shared by every test program), WebRTC about 90 files in
# the shared library and the developer command; Qt's headers reach fewer than 40 files and are left
# out. Over a sample of 16 files of the clang-asan tree they took the compile time from 72 s to
# 50 s of CPU. gcc is left without them: with debug information its headers weigh 170-320 MB, and
# loading them cost what parsing saved in the -O2 build (108 s against 107 s on the same sample).
# ccache caches these compilations too (the launcher's sloppiness above); clang's header must carry
# no time stamp for that. MORLANE_PCH=OFF builds without them.
option(MORLANE_PCH "Precompile the heavy third-party headers (clang)" ON)
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(MORLANE_PCH OFF)
endif()
if(MORLANE_PCH)
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()
set(MORLANE_PCH_BASE <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <vector> <nlohmann/json.hpp>)
set(MORLANE_PCH_WEBRTC <api/peer_connection_interface.h> <api/video/video_frame.h>
    <api/video_codecs/video_encoder.h> <media/base/codec.h>)
set(MORLANE_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# morlane_pch(TARGET HEADERS...): precompiles HEADERS for TARGET's C++ sources.
function(morlane_pch target)
  if(MORLANE_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# Applies the project's warning set to a target of our own code.
function(morlane_warnings target)
  target_compile_options(${target} PRIVATE ${MORLANE_WARNINGS})
endfunction()

# morlane_library(NAME DIR DEPS...): a static library of every .cpp under DIR.
# Sources are globbed so that adding a file never needs a CMake edit.
function(morlane_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  # A program's entry point stays out of the library that holds its parts.
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    set(sources "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARGN})
  morlane_warnings(${name})
endfunction()

# The test programs' own code in an optimised build: -O1 with line tables only (-g1), which is
# enough for a backtrace and costs about a quarter less compile time than -O2 -g. The code under
# test keeps the build's flags.
function(morlane_test_flags target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-O1;-g1>")
endfunction()

# Unity builds of the test programs: CMake compiles each program's sources in batches of up to
# eight, one translation unit each, which cuts the compile time of the tests' objects to well
# under half (docs/testing.md). In a batch, whatever one file declares at namespace scope is
# visible to the files after it, and an unqualified call there could silently pick the other
# file's overload. So each test source keeps everything of its own inside
# `namespace MORLANE_FILE_NAMESPACE { ... }`: the unity source defines MORLANE_FILE_NAMESPACE to a
# name unique to each file before including it (undefining it first); a source compiled on its
# own sees the empty definition in morlane_test, and the namespace is an ordinary anonymous one.
# A support file whose definitions of its header's functions use helpers of its own opens that
# namespace at file scope and names them as MORLANE_FILE_NAMESPACE::helper (`::helper` when
# empty). tools/check-file-namespaces.py (the unit test check_file_namespaces) finds what is left
# outside. MORLANE_UNITY_TESTS=OFF compiles every test source on its own.
option(MORLANE_UNITY_TESTS "Compile the test programs' sources in unity batches" ON)

# morlane_test_sources(TARGET): runs at the end of the folder's CMakeLists.txt, when the sources
# that the folder adds itself are there too. It records the test program's sources for the
# namespace check (global property MORLANE_TEST_SOURCES), and keeps a source that includes Xlib's
# headers out of the unity batches: Xlib defines None, Bool, Status, Success, True and False as
# macros, which would rewrite those names in every file after it, and its include guard would
# hide the headers from a second such file. Such a source is compiled on its own.
function(morlane_test_sources target)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT path MATCHES "\\.cpp$")
      continue()
    endif()
    set_property(GLOBAL APPEND PROPERTY MORLANE_TEST_SOURCES "${path}")
    if(MORLANE_UNITY_TESTS)
      file(STRINGS "${path}" xlib REGEX "^[ \t]*#[ \t]*include[ \t]*<X11/" LIMIT_COUNT 1)
      if(xlib)
        set_source_files_properties("${path}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# morlane_test(NAME LABEL label SOURCES ... LIBS ...): one GoogleTest executable,
# each test registered with CTest under the given label (unit, integration, e2e).
# LOCKED "FILTER RESOURCE": the tests that the GoogleTest filter FILTER selects (for example
# "Suite.*:Other.*") hold the CTest resource lock RESOURCE, so that no two of them run at once.
function(morlane_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;PROCESSORS" "SOURCES;LIBS;LOCKED" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    MORLANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MORLANE_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    MORLANE_BINARY_DIR="${PROJECT_BINARY_DIR}"
    MORLANE_FILE_NAMESPACE=
    # Qt's `emit` is an empty macro, which in a unity batch would reach every file after a Qt
    # header: WebRTC's sigslot::emit, a parameter named `emit`. The tests write Q_EMIT.
    QT_NO_EMIT)
  if(MORLANE_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8
                          UNITY_BUILD_UNIQUE_ID MORLANE_FILE_NAMESPACE)
  endif()
  # (A deferred call reads its arguments when it runs: EVAL puts the name in now.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL morlane_test_sources ${name})")
  morlane_warnings(${name})
  morlane_test_flags(${name})
  if(TARGET morlane_test_pch)
    # Position-independent like the shared header (some libraries' flags ask for -fPIC, and a
    # precompiled header is only used by code compiled the same way).
    target_compile_options(${name} PRIVATE -fPIC)
    target_precompile_headers(${name} REUSE_FROM morlane_test_pch)
  endif()
  if(T_LABEL STREQUAL "unit")
    set_property(GLOBAL APPEND PROPERTY MORLANE_UNIT_TESTS ${name})
  endif()
  # Parameterised tests are named by their name generators ("Suite.Test/h264"); NO_PRETTY_VALUES
  # keeps the printed parameter (raw bytes for a struct) out of the CTest name.
  if(T_LOCKED)
    list(GET T_LOCKED 0 locked_filter)
    list(GET T_LOCKED 1 locked_resource)
    gtest_discover_tests(${name} NO_PRETTY_VALUES TEST_FILTER "-${locked_filter}"
      PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS} ${MORLANE_TEST_PROPERTIES}
      DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${name} NO_PRETTY_VALUES TEST_FILTER "${locked_filter}"
      PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS} RESOURCE_LOCK ${locked_resource}
                 ${MORLANE_TEST_PROPERTIES}
      DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} NO_PRETTY_VALUES
      PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS} ${MORLANE_TEST_PROPERTIES}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(morlane_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# morlane_test_folder(PREFIX [REALTIME_MEDIA] LIBS ...): the tests of one folder, globbed by file
# name:
#   *IntegrationTest.cpp -> PREFIX_integration_tests (label integration)
#   *E2ETest.cpp         -> PREFIX_e2e_tests (label e2e)
#   other *Test.cpp      -> PREFIX_tests (label unit)
# Shared fixtures of the folder go in *Support.cpp files, compiled into each executable.
# REALTIME_MEDIA: the folder's integration and end-to-end tests encode, decode or stream video
# in real time with threads of their own; each counts as two of ctest's parallel jobs, so that
# a loaded machine does not starve them (on two cores they run one at a time).
# E2E_LOCKED "FILTER RESOURCE": end-to-end tests that hold a resource lock (see morlane_test).
function(morlane_test_folder prefix)
  cmake_parse_arguments(F "REALTIME_MEDIA" "" "LIBS;E2E_LOCKED" ${ARGN})
  set(processors 1)
  if(F_REALTIME_MEDIA)
    set(processors 2)
  endif()
  file(GLOB all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp")
  file(GLOB support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*Support.cpp")
  set(unit "")
  set(integration "")
  set(e2e "")
  foreach(f IN LISTS all)
    if(f MATCHES "IntegrationTest\\.cpp$")
      list(APPEND integration "${f}")
    elseif(f MATCHES "E2ETest\\.cpp$")
      list(APPEND e2e "${f}")
    else()
      list(APPEND unit "${f}")
    endif()
  endforeach()
  if(unit)
    morlane_test(${prefix}_tests LABEL unit SOURCES ${unit} ${support} LIBS ${F_LIBS})
  endif()
  if(integration)
    morlane_test(${prefix}_integration_tests LABEL integration PROCESSORS ${processors}
                 SOURCES ${integration} ${support} LIBS ${F_LIBS})
  endif()
  if(e2e)
    morlane_test(${prefix}_e2e_tests LABEL e2e TIMEOUT 600 PROCESSORS ${processors}
                 SOURCES ${e2e} ${support} LIBS ${F_LIBS} LOCKED ${F_E2E_LOCKED})
  endif()
endfunction()

# morlane_stage_fonts(TARGET): copies the bundled faces (share/morlane/fonts) beside the target's
# executable after each build, where the kit looks for them first.
function(morlane_stage_fonts target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${PROJECT_SOURCE_DIR}/share/morlane/fonts"
            "$<TARGET_FILE_DIR:${target}>/share/morlane/fonts"
    VERBATIM)
endfunction()

# morlane_stage_agent_hooks(TARGET): copies the coding agents' hook script
# (share/morlane/agent-hooks) beside the target's executable after each build, where the host
# looks for it before installing it into the alerts folder.
function(morlane_stage_agent_hooks target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${PROJECT_SOURCE_DIR}/share/morlane/agent-hooks"
            "$<TARGET_FILE_DIR:${target}>/share/morlane/agent-hooks"
    VERBATIM)
endfunction()
