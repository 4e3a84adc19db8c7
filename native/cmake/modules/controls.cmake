# The desktop controls: the tray icon's artwork compiled into the core, and the desktop host's
# tray (libayatana-appindicator3) and global shortcuts (keybinder-3.0).
set(vardel_tray_icon_source ${CMAKE_BINARY_DIR}/generated/tray_icon_data.cpp)
add_custom_command(
  OUTPUT ${vardel_tray_icon_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/icons/tray-icon.png -DOUTPUT=${vardel_tray_icon_source}
          -DFUNCTION=tray_icon_png -P ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/icons/tray-icon.png ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
  COMMENT "Embedding the tray icon"
  VERBATIM)
target_sources(vardel_core PRIVATE ${vardel_tray_icon_source})

pkg_check_modules(VARDEL_INDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1 keybinder-3.0)
# vardel_gtk is defined by a later module.
function(vardel_controls_link_gtk)
  target_link_libraries(vardel_gtk PUBLIC PkgConfig::VARDEL_INDICATOR)
endfunction()
cmake_language(DEFER CALL vardel_controls_link_gtk)
