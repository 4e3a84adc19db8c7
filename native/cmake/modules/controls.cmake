# The desktop controls: the tray icon's artwork (the mark and its recording and paused variants) compiled into the core, and the desktop host's
# tray (libayatana-appindicator3) and global shortcuts (keybinder-3.0).
vardel_embed_bytes(icons/tray-icon.png tray_icon_png "Embedding the tray icon")
vardel_embed_bytes(icons/tray-recording.png tray_recording_png "Embedding the tray icon while recording")
vardel_embed_bytes(icons/tray-paused.png tray_paused_png "Embedding the tray icon while paused")

pkg_check_modules(VARDEL_INDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1 keybinder-3.0)
# vardel_gtk is defined by a later module.
function(vardel_controls_link_gtk)
  target_link_libraries(vardel_gtk PUBLIC PkgConfig::VARDEL_INDICATOR)
endfunction()
cmake_language(DEFER CALL vardel_controls_link_gtk)
