# Click and keystroke tap: the X RECORD extension (libXtst) over libX11, in the core.
pkg_check_modules(XRECORD REQUIRED IMPORTED_TARGET x11 xtst)
target_link_libraries(vardel_core PUBLIC PkgConfig::XRECORD)
