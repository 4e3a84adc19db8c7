# Click and keystroke tap: the X RECORD extension (libXtst) over libX11, in the core.
pkg_check_modules(XRECORD REQUIRED IMPORTED_TARGET x11 xtst)
target_link_libraries(vardel_core PUBLIC PkgConfig::XRECORD)

# A program that exits while its click tap still ends, for the test of the tap at exit.
add_executable(vardel-tap-exit-probe ${CMAKE_SOURCE_DIR}/tests/programs/tap_exit_probe.cpp)
target_link_libraries(vardel-tap-exit-probe PRIVATE vardel_core)
set_property(GLOBAL APPEND PROPERTY VARDEL_TEST_PROGRAMS vardel-tap-exit-probe)
