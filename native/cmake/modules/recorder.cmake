# The recording engine: X11 (display list, screen and input checks) and PulseAudio (microphone
# check) in the core, and the FFmpeg sidecar beside the programs.
pkg_check_modules(VARDEL_X11 REQUIRED IMPORTED_TARGET x11 xrandr xtst)
pkg_check_modules(VARDEL_PULSE REQUIRED IMPORTED_TARGET libpulse)
target_link_libraries(vardel_core PUBLIC PkgConfig::VARDEL_X11 PkgConfig::VARDEL_PULSE)

# vardel-ffmpeg: the system FFmpeg, linked in beside the executables of the build tree.
find_program(VARDEL_SYSTEM_FFMPEG ffmpeg REQUIRED)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/vardel-ffmpeg
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${VARDEL_SYSTEM_FFMPEG} ${CMAKE_BINARY_DIR}/vardel-ffmpeg
  COMMENT "Linking vardel-ffmpeg to ${VARDEL_SYSTEM_FFMPEG}")
add_custom_target(vardel_ffmpeg_sidecar ALL DEPENDS ${CMAKE_BINARY_DIR}/vardel-ffmpeg)
