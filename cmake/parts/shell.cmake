# The application shell: a GTK 3 window with a WebKitGTK view showing the embedded page.
#   qv_asset_table           build tool: compresses the page into a generated table
#   quorvanta_page_table     the generated table of the page's ten files
#   quorvanta_shell          window, page origin, script bridge, window commands, worker pool, host
#   quorvanta-launcher       the product executable
#   quorvanta-launcher-test  the same launcher pointed at the test service, with a control channel
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

add_executable(qv_asset_table tools/asset_table/main.cpp)
target_link_libraries(qv_asset_table PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
qv_warnings(qv_asset_table)

# The page: the page build's output when it is part of this build, else the shell's own test page.
set(QV_SHELL_PAGE_PATHS
  /index.html
  /assets/index-D2XfMK_N.js
  /assets/index-N64pmO37.css
  /assets/IBMPlexSans_400Regular-rHdpeWlo.ttf
  /assets/IBMPlexSans_700Bold-DfEv2__I.ttf
  /assets/BarlowCondensed_700Bold-B8gd-ZdH.ttf
  /assets/DMMono_400Regular-CHcedrof.ttf
  /assets/lockup-light-Chmj3xRE.png
  /assets/default-pilot-y7irFzhZ.jpg
  /assets/display_click-DhHY94WH.wav)
# The page build writes the finished page under the build folder; the policy text is shared with it.
set(QV_SHELL_PAGE_DIR "${CMAKE_BINARY_DIR}/ui")
set(QV_SHELL_PAGE_TARGET quorvanta_page)
set(QV_SHELL_POLICY "${CMAKE_SOURCE_DIR}/ui/content-security-policy.txt")
set(QV_SHELL_PAGE_FILES "")
foreach(path IN LISTS QV_SHELL_PAGE_PATHS)
  list(APPEND QV_SHELL_PAGE_FILES "${QV_SHELL_PAGE_DIR}${path}")
endforeach()

set(QV_SHELL_TABLE "${CMAKE_BINARY_DIR}/generated/page_assets_table.cpp")
add_custom_command(
  OUTPUT "${QV_SHELL_TABLE}"
  COMMAND qv_asset_table "${QV_SHELL_TABLE}" "${QV_SHELL_PAGE_DIR}" "${QV_SHELL_POLICY}" ${QV_SHELL_PAGE_PATHS}
  DEPENDS qv_asset_table ${QV_SHELL_PAGE_TARGET} ${QV_SHELL_PAGE_FILES} "${QV_SHELL_POLICY}"
  COMMENT "Compressing the launcher page into its asset table"
  VERBATIM)
add_library(quorvanta_page_table STATIC "${QV_SHELL_TABLE}")
target_include_directories(quorvanta_page_table PUBLIC src)

set(QV_SHELL_ICON "${CMAKE_BINARY_DIR}/generated/shell_icon.cpp")
add_custom_command(
  OUTPUT "${QV_SHELL_ICON}"
  COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/src/shell/icon/draw_icon.py" "${QV_SHELL_ICON}"
  DEPENDS "${CMAKE_SOURCE_DIR}/src/shell/icon/draw_icon.py"
  COMMENT "Drawing the launcher icon"
  VERBATIM)

file(GLOB QV_SHELL_SOURCES CONFIGURE_DEPENDS src/shell/*.cpp)
add_library(quorvanta_shell STATIC ${QV_SHELL_SOURCES} "${QV_SHELL_ICON}")
target_link_libraries(quorvanta_shell PUBLIC quorvanta_core PkgConfig::GTK3 PkgConfig::WEBKIT)
qv_warnings(quorvanta_shell)

function(qv_launcher_executable name)
  add_executable(${name} src/main/main.cpp ${ARGN})
  target_link_libraries(${name} PRIVATE quorvanta_shell quorvanta_page_table quorvanta_app)
  qv_warnings(${name})
endfunction()

qv_launcher_executable(quorvanta-launcher src/shell/product/startup_extension.cpp)

if(QUORVANTA_TESTS)
  set(QV_SHELL_TEST_ORIGIN "https://127.0.0.1:18443")
  set(QV_SHELL_TEST_CA "${CMAKE_BINARY_DIR}/test-pki/ca.pem")
  set(QV_SHELL_TEST_ROOTS "${CMAKE_BINARY_DIR}/generated/shell_test_roots.cpp")
  add_custom_command(
    OUTPUT "${QV_SHELL_TEST_ROOTS}"
    COMMAND "${CMAKE_COMMAND}" -DIN=${QV_SHELL_TEST_CA} -DOUT=${QV_SHELL_TEST_ROOTS} -DNAMESPACE=shell_testing
            -DNAME=test_roots_pem -P "${CMAKE_SOURCE_DIR}/tools/asset_table/embed_text.cmake"
    DEPENDS "${QV_SHELL_TEST_CA}" "${CMAKE_SOURCE_DIR}/tools/asset_table/embed_text.cmake"
    VERBATIM)
  file(GLOB QV_SHELL_TESTING_SOURCES CONFIGURE_DEPENDS src/shell/testing/*.cpp)
  qv_launcher_executable(quorvanta-launcher-test ${QV_SHELL_TESTING_SOURCES} "${QV_SHELL_TEST_ROOTS}")
  target_compile_definitions(quorvanta-launcher-test PRIVATE QV_TEST_SERVICE_ORIGIN="${QV_SHELL_TEST_ORIGIN}")
  target_link_libraries(quorvanta-launcher-test PRIVATE quorvanta_test_update_pubkey)  # trusts the test update key
endif()
