# The updater: minisign signatures checked with libsodium, release archives unpacked with
# libarchive, in the core.
pkg_check_modules(VARDEL_UPDATER REQUIRED IMPORTED_TARGET libsodium libarchive)
target_link_libraries(vardel_core PUBLIC PkgConfig::VARDEL_UPDATER)

# The install layout: `cmake --install build --prefix DIR` lays out one application folder,
# DIR/lib/vardel-recorder (the programs, the FFmpeg link and the marker the updater looks for),
# and the launcher DIR/bin/vardel-recorder, a link to the folder's own launcher. A release
# archive is a gzip tar of that folder (scripts/package, which installs with --strip: CMake's
# install rules cannot strip by themselves). The driver is no part of it: test
# builds (VARDEL_WEBDRIVER) add it only when asked, with
# `cmake --install build --prefix DIR --component vardel-test-driver`, so that the tests can
# update and restart an installed copy.
include(GNUInstallDirs)
set(vardel_app_folder "lib/vardel-recorder")
install(TARGETS vardel-recorder vardel-recorder-host RUNTIME DESTINATION ${vardel_app_folder})
file(WRITE ${CMAKE_BINARY_DIR}/generated/vardel-app.json "{\"identifier\": \"io.vardel.recorder\"}\n")
install(FILES ${CMAKE_BINARY_DIR}/generated/vardel-app.json DESTINATION ${vardel_app_folder})
install(CODE "
  set(app \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${vardel_app_folder}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK \"${VARDEL_SYSTEM_FFMPEG}\" \"\${app}/vardel-ffmpeg\" SYMBOLIC)
  file(CREATE_LINK \"../${vardel_app_folder}/vardel-recorder\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/vardel-recorder\" SYMBOLIC)
")

if(VARDEL_WEBDRIVER)
  function(vardel_updater_install_driver)
    install(TARGETS vardel-driver RUNTIME DESTINATION ${vardel_app_folder} COMPONENT vardel-test-driver EXCLUDE_FROM_ALL)
  endfunction()
  cmake_language(DEFER CALL vardel_updater_install_driver)

  # vardel-driver-next: the driver of a later release (0.3.0), the content of the test release
  # archives. Its own constants take the place of the core's, which the linker then leaves out.
  set(vardel_next_source ${CMAKE_BINARY_DIR}/generated/embedded_data_next.cpp)
  vardel_embed(${vardel_next_source} "Embedding the constants of the next release's driver" --version 0.3.0)
  add_executable(vardel-driver-next tools/driver/main.cpp ${vardel_next_source})
  target_link_libraries(vardel-driver-next PRIVATE vardel_core)
  set_property(GLOBAL APPEND PROPERTY VARDEL_TEST_PROGRAMS vardel-driver-next)
endif()

# A public key given to the build must be one the program can read.
include(${CMAKE_SOURCE_DIR}/cmake/update_pubkey.cmake)
vardel_check_update_pubkey("${VARDEL_UPDATE_PUBKEY}")
