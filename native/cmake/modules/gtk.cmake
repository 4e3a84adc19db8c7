# The desktop host (GTK 3 + WebKitGTK 4.1), the compiled-in manifest, access control and page
# assets, and the programs build/vardel-recorder (and its test-only WebDriver variant).

pkg_check_modules(VARDEL_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(VARDEL_SODIUM REQUIRED IMPORTED_TARGET libsodium)

option(VARDEL_DEV_SERVER "Development build: the page comes from the development server" OFF)
option(VARDEL_WEBDRIVER "Also build vardel-recorder-webdriver, which WebKitWebDriver may drive (tests only, never shipped)" ON)
set(VARDEL_UPDATE_ENDPOINT "https://localhost/desktop/updates/{{target}}.json" CACHE STRING "Release description address of the updater")
set(VARDEL_UPDATE_PUBKEY "" CACHE STRING "minisign public key (base64) that verifies updates")

# The build-time generator of the compiled-in constants.
add_executable(vardel-embed tools/embed/main.cpp)
target_link_libraries(vardel-embed PRIVATE nlohmann_json::nlohmann_json PkgConfig::VARDEL_BROTLI PkgConfig::VARDEL_SODIUM)

get_filename_component(vardel_page_dist ${CMAKE_SOURCE_DIR}/../dist ABSOLUTE)
file(GLOB_RECURSE vardel_page_files CONFIGURE_DEPENDS ${vardel_page_dist}/*)
file(GLOB vardel_capability_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/capabilities/*.json)
file(GLOB vardel_placeholder_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/embed/placeholder/*)
set(vardel_embedded_source ${CMAKE_BINARY_DIR}/generated/embedded_data.cpp)
set(vardel_embed_flags)
if(VARDEL_DEV_SERVER)
  list(APPEND vardel_embed_flags --development)
endif()
# Embeds the manifest, the access control and the page into the source file out; further
# arguments (a --version) follow the common ones.
function(vardel_embed out comment)
  add_custom_command(
    OUTPUT ${out}
    COMMAND vardel-embed --manifest ${CMAKE_SOURCE_DIR}/app.json
            --capabilities ${CMAKE_SOURCE_DIR}/capabilities
            --permissions ${CMAKE_SOURCE_DIR}/src/framework/core_permissions.json
            --placeholder ${CMAKE_SOURCE_DIR}/tools/embed/placeholder
            --out ${out}
            "--set" "VARDEL_UPDATE_ENDPOINT=${VARDEL_UPDATE_ENDPOINT}"
            "--set" "VARDEL_UPDATE_PUBKEY=${VARDEL_UPDATE_PUBKEY}"
            ${vardel_embed_flags} ${ARGN}
    DEPENDS vardel-embed ${CMAKE_SOURCE_DIR}/app.json ${CMAKE_SOURCE_DIR}/src/framework/core_permissions.json
            ${vardel_capability_files} ${vardel_placeholder_files} ${vardel_page_files}
    COMMENT "${comment}"
    VERBATIM)
endfunction()
vardel_embed(${vardel_embedded_source} "Embedding the manifest, the access control and the page")
# Compiled once, into the core and into vardel-page-dump.
add_library(vardel_embedded OBJECT ${vardel_embedded_source})
target_include_directories(vardel_embedded PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_sources(vardel_core PRIVATE $<TARGET_OBJECTS:vardel_embedded>)

# vardel-page-dump prints the embedded page (tests read what a build embedded with it); it
# needs only the embedding step, so a scratch build of it alone is quick. Not part of "all".
add_executable(vardel-page-dump EXCLUDE_FROM_ALL tools/page_dump/main.cpp $<TARGET_OBJECTS:vardel_embedded>)
target_include_directories(vardel-page-dump PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(vardel-page-dump PRIVATE PkgConfig::VARDEL_BROTLI)
# The default window icon, raw RGBA (scripts/render-icons makes it from the drawing).
vardel_embed_bytes(icons/window-icon.rgba default_window_icon_rgba "Embedding the default window icon")
target_link_libraries(vardel_core PUBLIC PkgConfig::VARDEL_BROTLI)

# The GTK host: only framework/gtk uses GTK, GLib and WebKit.
pkg_check_modules(VARDEL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 gdk-x11-3.0 webkit2gtk-4.1 gio-unix-2.0 libsoup-3.0)
file(GLOB vardel_gtk_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/framework/gtk/*.cpp)
add_library(vardel_gtk STATIC ${vardel_gtk_sources})
target_link_libraries(vardel_gtk PUBLIC vardel_core PkgConfig::VARDEL_GTK)
# The Linux layers (when some module builds them) link in here, whichever module comes first.
target_link_libraries(vardel_gtk PUBLIC $<TARGET_NAME_IF_EXISTS:vardel_platform>)

# vardel-recorder settles the single instance without the desktop libraries, then executes
# vardel-recorder-host, the program proper.
add_executable(vardel-recorder src/framework/gtk/launcher/main.cpp)
target_link_libraries(vardel-recorder PRIVATE vardel_core)
add_executable(vardel-recorder-host src/main.cpp)
target_link_libraries(vardel-recorder-host PRIVATE vardel_gtk)
set_property(GLOBAL APPEND PROPERTY VARDEL_TEST_PROGRAMS vardel-recorder vardel-recorder-host)

if(VARDEL_WEBDRIVER)
  add_executable(vardel-recorder-webdriver src/main.cpp)
  target_compile_definitions(vardel-recorder-webdriver PRIVATE VARDEL_ALLOW_AUTOMATION=1)
  target_link_libraries(vardel-recorder-webdriver PRIVATE vardel_gtk)
  set_property(GLOBAL APPEND PROPERTY VARDEL_TEST_PROGRAMS vardel-recorder-webdriver)
endif()

# The window benchmark's yardstick: a bare window with one web view of the same engine settings.
add_executable(vardel-bare-window tools/bare_window/main.cpp)
target_link_libraries(vardel-bare-window PRIVATE vardel_gtk)

if(VARDEL_TESTS)
  # The tests of the page serving and of the real window hash scripts and speak WebDriver over HTTP.
  pkg_check_modules(VARDEL_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  function(vardel_gtk_link_test_support)
    target_link_libraries(vardel_test_support PUBLIC PkgConfig::VARDEL_SODIUM PkgConfig::VARDEL_TEST_HTTPLIB)
  endfunction()
  cmake_language(DEFER CALL vardel_gtk_link_test_support)

  # Tests of the GTK host's own pieces against a real GTK window on a private X display.
  file(GLOB vardel_gtk_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/gtk/*.cpp)
  add_executable(vardel_gtk_tests ${vardel_gtk_test_sources} ${CMAKE_SOURCE_DIR}/tests/main.cpp)
  target_link_libraries(vardel_gtk_tests PRIVATE vardel_gtk vardel_test_support GTest::gtest)
  gtest_discover_tests(vardel_gtk_tests PROPERTIES LABELS integration DISCOVERY_TIMEOUT 60)
endif()
