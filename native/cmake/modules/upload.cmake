# Upload pipeline: the test service's grant, gateway and project page routes (libsodium for the SHA-256 of a
# reassembled upload).
pkg_check_modules(VARDEL_UPLOAD_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_sources(vardel_devservice PRIVATE ${CMAKE_SOURCE_DIR}/tools/devservice/fake_gateway.cpp
                                         ${CMAKE_SOURCE_DIR}/tools/devservice/project_page.cpp
                                         ${CMAKE_SOURCE_DIR}/tools/devservice/recording_files.cpp)
target_link_libraries(vardel_devservice PUBLIC PkgConfig::VARDEL_UPLOAD_SODIUM)

# The notification (libnotify) and the file manager's reveal (GIO's D-Bus) in framework/linux.
pkg_check_modules(VARDEL_DESKTOP_SERVICES REQUIRED IMPORTED_TARGET libnotify gio-2.0)
target_link_libraries(vardel_platform PUBLIC PkgConfig::VARDEL_DESKTOP_SERVICES)
