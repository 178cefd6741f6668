# The application shell: a GTK 3 window with a WebKitGTK view showing the embedded page.
#   qv_asset_table           build tool: compresses the page into a generated table
#   quorvanta_page_table     the generated table of the page's ten files
#   quorvanta_test_page_table  the same for the page built for the test service (test launcher)
#   quorvanta_shell          window, page origin, script bridge, window commands, worker pool, host
#   quorvanta-launcher       the product executable
#   quorvanta-launcher-test  the same launcher pointed at the test service, with a control channel
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

add_executable(qv_asset_table tools/asset_table/main.cpp)
target_link_libraries(qv_asset_table PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
qv_warnings(qv_asset_table)

# The page: the page build's output, compressed into a generated table.
set(QV_SHELL_PAGE_PATHS "")
foreach(name IN LISTS QV_PAGE_NAMES)
  list(APPEND QV_SHELL_PAGE_PATHS "/${name}")
endforeach()
# The policy text is shared with the page build.
set(QV_SHELL_POLICY "${CMAKE_SOURCE_DIR}/ui/content-security-policy.txt")

# The table library `name` of the page that the target `page_target` builds into `page_dir`.
function(qv_page_table name page_dir page_target)
  set(files "")
  foreach(path IN LISTS QV_SHELL_PAGE_PATHS)
    list(APPEND files "${page_dir}${path}")
  endforeach()
  set(table "${CMAKE_BINARY_DIR}/generated/${name}.cpp")
  add_custom_command(
    OUTPUT "${table}"
    COMMAND qv_asset_table "${table}" "${page_dir}" "${QV_SHELL_POLICY}" ${QV_SHELL_PAGE_PATHS}
    DEPENDS qv_asset_table ${page_target} ${files} "${QV_SHELL_POLICY}"
    COMMENT "Compressing the launcher page into its asset table ${name}"
    VERBATIM)
  add_library(${name} STATIC "${table}")
  target_include_directories(${name} PUBLIC src)
endfunction()

set(QV_SHELL_PAGE_DIR "${QV_PAGE_DIR}")
qv_page_table(quorvanta_page_table "${QV_SHELL_PAGE_DIR}" quorvanta_page)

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

# A launcher executable showing the page of `page_table`, with the extra sources ARGN.
function(qv_launcher_executable name page_table)
  add_executable(${name} src/main/main.cpp ${ARGN})
  target_link_libraries(${name} PRIVATE quorvanta_shell ${page_table} quorvanta_app)
  qv_warnings(${name})
endfunction()

qv_launcher_executable(quorvanta-launcher quorvanta_page_table src/shell/product/startup_extension.cpp)

if(QUORVANTA_TESTS)
  # The test launcher's service origin when QUORVANTA_TEST_SERVICE_ORIGIN names none.
  set(QV_SHELL_TEST_ORIGIN "https://127.0.0.1:18443")
  # The test launcher's page reads its news and media from the test service, as the launcher does:
  # from the origin the launcher sets in a global of the page, the one the launcher itself talks to.
  set(QV_SHELL_TEST_PAGE_DIR "${CMAKE_BINARY_DIR}/ui-test")
  qv_build_page(quorvanta_test_page "${QV_SHELL_TEST_PAGE_DIR}" "" __quorvantaTestServiceOrigin)
  qv_page_table(quorvanta_test_page_table "${QV_SHELL_TEST_PAGE_DIR}" quorvanta_test_page)
  set(QV_SHELL_TEST_CA "${CMAKE_BINARY_DIR}/test-pki/ca.pem")
  set(QV_SHELL_TEST_ROOTS "${CMAKE_BINARY_DIR}/generated/shell_test_roots.cpp")
  add_custom_command(
    OUTPUT "${QV_SHELL_TEST_ROOTS}"
    COMMAND "${CMAKE_COMMAND}" -DIN=${QV_SHELL_TEST_CA} -DOUT=${QV_SHELL_TEST_ROOTS} -DNAMESPACE=shell_testing
            -DNAME=test_roots_pem -P "${CMAKE_SOURCE_DIR}/tools/asset_table/embed_text.cmake"
    DEPENDS "${QV_SHELL_TEST_CA}" "${CMAKE_SOURCE_DIR}/tools/asset_table/embed_text.cmake"
    VERBATIM)
  file(GLOB QV_SHELL_TESTING_SOURCES CONFIGURE_DEPENDS src/shell/testing/*.cpp)
  qv_launcher_executable(quorvanta-launcher-test quorvanta_test_page_table ${QV_SHELL_TESTING_SOURCES}
                         "${QV_SHELL_TEST_ROOTS}")
  target_compile_definitions(quorvanta-launcher-test PRIVATE QV_TEST_SERVICE_ORIGIN="${QV_SHELL_TEST_ORIGIN}")
  target_link_libraries(quorvanta-launcher-test PRIVATE quorvanta_test_update_pubkey)  # trusts the test update key
endif()
