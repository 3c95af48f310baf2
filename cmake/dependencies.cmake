# Every outside dependency is looked up here, at configure time, so that a
# machine that lacks one stops before anything is compiled, with the Debian
# package that brings it (scripts/setup.sh installs them all). Everything
# missing is reported at once.
#
# The server needs threads, zlib (the binding's gzip copy of its descriptor)
# and asio (the event loops). The tests also need GoogleTest and GoogleMock,
# libnghttp2 (the independent HTTP/2 and HPACK implementation the transport's
# tests compare against), libprotobuf and protoc (the binding's tests and its
# generator), the Python modules of the interoperation and stress tests, and
# the nghttp and h2load clients.

set(GREETER_PYTHON /usr/bin/python3)

set(_greeter_missing "")
set(_greeter_missing_packages "")
set(_greeter_missing_for_server FALSE)

# Records that `what` was not found; `package` is the Debian package that
# provides it. FOR_SERVER marks what the server itself needs.
macro(_greeter_missing what package)
  cmake_parse_arguments(_arg "FOR_SERVER" "" "" ${ARGN})
  list(APPEND _greeter_missing "  ${what} (Debian package ${package})")
  list(APPEND _greeter_missing_packages ${package})
  if(_arg_FOR_SERVER)
    set(_greeter_missing_for_server TRUE)
  endif()
endmacro()

# ---- what the server needs -----------------------------------------------

find_package(Threads REQUIRED)

find_package(ZLIB)
if(NOT ZLIB_FOUND)
  _greeter_missing("zlib" zlib1g-dev FOR_SERVER)
endif()

find_path(GREETER_ASIO_INCLUDE_DIR asio.hpp)
if(GREETER_ASIO_INCLUDE_DIR)
  add_library(greeter_asio INTERFACE)
  target_include_directories(greeter_asio SYSTEM INTERFACE ${GREETER_ASIO_INCLUDE_DIR})
else()
  _greeter_missing("asio (asio.hpp)" libasio-dev FOR_SERVER)
endif()

# ---- what the tests need -------------------------------------------------

if(GREETER_TESTS)
  find_package(GTest)
  find_path(GREETER_GMOCK_INCLUDE_DIR gmock/gmock.h)
  if(NOT GTest_FOUND)
    _greeter_missing("GoogleTest" libgtest-dev)
  endif()
  if(NOT GREETER_GMOCK_INCLUDE_DIR OR NOT TARGET GTest::gmock)
    _greeter_missing("GoogleMock (gmock/gmock.h)" libgmock-dev)
  endif()

  find_package(PkgConfig)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(NGHTTP2 IMPORTED_TARGET libnghttp2)
  endif()
  if(NOT PKG_CONFIG_FOUND)
    _greeter_missing("pkg-config, to find libnghttp2" pkg-config)
  endif()
  if(NOT NGHTTP2_FOUND)
    _greeter_missing("libnghttp2" libnghttp2-dev)
  endif()

  find_package(Protobuf)
  if(NOT Protobuf_FOUND OR NOT TARGET protobuf::libprotobuf)
    _greeter_missing("libprotobuf" libprotobuf-dev)
  endif()
  if(NOT Protobuf_PROTOC_EXECUTABLE)
    _greeter_missing("protoc" protobuf-compiler)
  endif()

  foreach(module_package google.protobuf=python3-protobuf grpc=python3-grpcio hpack=python3-hpack)
    string(REPLACE "=" ";" module_package ${module_package})
    list(GET module_package 0 module)
    list(GET module_package 1 package)
    execute_process(COMMAND ${GREETER_PYTHON} -c "import ${module}"
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(NOT status EQUAL 0)
      _greeter_missing("the Python module ${module} for ${GREETER_PYTHON}" ${package})
    endif()
  endforeach()

  find_program(GREETER_NGHTTP nghttp)
  find_program(GREETER_H2LOAD h2load)
  if(NOT GREETER_NGHTTP OR NOT GREETER_H2LOAD)
    _greeter_missing("the nghttp and h2load clients" nghttp2-client)
  endif()
endif()

if(_greeter_missing)
  list(JOIN _greeter_missing "\n" _lines)
  list(REMOVE_DUPLICATES _greeter_missing_packages)
  list(JOIN _greeter_missing_packages " " _packages)
  set(_hint "")
  if(GREETER_TESTS AND NOT _greeter_missing_for_server)
    set(_hint "\nOnly the tests need these: -DGREETER_TESTS=OFF builds the server alone.")
  endif()
  message(FATAL_ERROR
    "Missing dependencies:\n${_lines}\n"
    "Install them with\n  apt-get install ${_packages}\n"
    "or run scripts/setup.sh, which installs everything the project needs.${_hint}")
endif()
