# What a desktop needs to list the program: the desktop entry (its Exec the installed launcher,
# written at install time so that `--prefix` counts), the icon at the hicolor sizes and as SVG,
# and the AppStream metainfo. scripts/test validates an installed copy.
include(GNUInstallDirs)
set(vardel_icon_sizes 16x16 32x32 48x48 64x64 128x128 512x512)
foreach(size ${vardel_icon_sizes})
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME io.vardel.recorder.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
        RENAME io.vardel.recorder.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/io.vardel.recorder.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_SOURCE_DIR}/desktop/io.vardel.recorder.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/desktop/io.vardel.recorder.desktop.in\" entry)
  string(REPLACE \"@VARDEL_LAUNCHER@\" \"\${CMAKE_INSTALL_PREFIX}/bin/vardel-recorder\" entry \"\${entry}\")
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  file(MAKE_DIRECTORY \"\${dir}\")
  file(WRITE \"\${dir}/io.vardel.recorder.desktop\" \"\${entry}\")
  message(STATUS \"Installing: \${dir}/io.vardel.recorder.desktop\")
")
