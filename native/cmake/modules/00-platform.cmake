# vardel_platform: the platform layers over Linux libraries, every src/**/linux/*.cpp. The
# core declares what they define (for example make_system_token_store), so every program and
# test that links the core links this library too. Each subsystem adds the libraries of its
# own layer in its module: target_link_libraries(vardel_platform PUBLIC ...).
file(GLOB_RECURSE platform_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*/linux/*.cpp ${CMAKE_SOURCE_DIR}/src/*/*/linux/*.cpp)
add_library(vardel_platform STATIC ${platform_sources})
target_link_libraries(vardel_platform PUBLIC vardel_core)
# A cycle of static libraries, which CMake resolves by repeating them on the link line.
target_link_libraries(vardel_core INTERFACE vardel_platform)
