# Backend client and sign-in: libcurl in the core; the test service on cpp-httplib.
find_package(CURL REQUIRED)
target_link_libraries(vardel_core PUBLIC CURL::libcurl)

# The test service: a library the tests link (in-process) and the program build/vardel-devservice.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(vardel_devservice STATIC
  ${CMAKE_SOURCE_DIR}/tools/devservice/dev_service.cpp
  ${CMAKE_SOURCE_DIR}/tools/devservice/fake_backend.cpp
  ${CMAKE_SOURCE_DIR}/tools/devservice/bounded_connection.cpp
  ${CMAKE_SOURCE_DIR}/tools/devservice/byte_ranges.cpp
  ${CMAKE_SOURCE_DIR}/tools/devservice/connection_threads.cpp
  ${CMAKE_SOURCE_DIR}/tools/devservice/range_keeping_server.cpp
  ${CMAKE_SOURCE_DIR}/tools/devservice/state_store.cpp)
target_include_directories(vardel_devservice PUBLIC ${CMAKE_SOURCE_DIR}/tools)
# The core for what the service keeps as the program keeps its own files: the bound on JSON
# nesting (core/strict_json.h) and the private whole-file writes (pending/whole_file.h).
# OpenSSL for the TLS listener's own connection loop (bounded_connection.h).
find_package(OpenSSL REQUIRED)
target_link_libraries(vardel_devservice PUBLIC vardel_core PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
                                               Threads::Threads OpenSSL::SSL)
add_executable(vardel-devservice ${CMAKE_SOURCE_DIR}/tools/devservice/main.cpp)
target_link_libraries(vardel-devservice PRIVATE vardel_devservice)

# The test targets are defined after the modules: wire them up at the end of this directory.
if(VARDEL_TESTS)
  function(vardel_backend_wire_tests)
    target_link_libraries(vardel_test_support PUBLIC vardel_devservice)
    if(TARGET vardel_integration_tests)
      add_dependencies(vardel_integration_tests vardel-devservice)
    endif()
  endfunction()
  cmake_language(DEFER CALL vardel_backend_wire_tests)
endif()

# The keyring layer (auth/linux) over libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(vardel_platform PUBLIC PkgConfig::LIBSECRET)

# The token store run on its own, for the tests that give it a keyring on a bus of their own.
add_executable(vardel-keyring-probe ${CMAKE_SOURCE_DIR}/tests/programs/keyring_probe.cpp)
target_link_libraries(vardel-keyring-probe PRIVATE vardel_core)
set_property(GLOBAL APPEND PROPERTY VARDEL_TEST_PROGRAMS vardel-keyring-probe)
