# Shared build helpers: every library and test of the project goes through
# these, so that warnings and sanitizers are set in exactly one place.

set(GREETER_WARNINGS -Wall -Wextra -Wpedantic)
if(GREETER_WERROR)
  list(APPEND GREETER_WARNINGS -Werror)
endif()

if(GREETER_SANITIZE STREQUAL "address")
  set(GREETER_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(GREETER_SANITIZE STREQUAL "thread")
  set(GREETER_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT GREETER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "GREETER_SANITIZE must be 'address', 'thread' or empty")
endif()
if(GREETER_SAN_FLAGS)
  add_compile_options(${GREETER_SAN_FLAGS})
  add_link_options(${GREETER_SAN_FLAGS})
endif()

# Fuzz builds (fuzz/CMakeLists.txt): every library carries the fuzzer's
# coverage instrumentation; only the fuzz targets link libFuzzer itself.
if(GREETER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "GREETER_FUZZ needs clang: CC=clang-14 CXX=clang++-14 cmake ...")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# greeter_library(NAME SOURCES a.cc b.cc DEPS other_lib ...)
function(greeter_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${GREETER_WARNINGS})
endfunction()

# greeter_test(NAME SOURCES a_test.cc DEPS lib ...): a GoogleTest binary whose
# cases CTest discovers one by one.
function(greeter_test name)
  if(NOT GREETER_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE ${GREETER_WARNINGS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
