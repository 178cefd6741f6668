# The real window: the test-configured launcher on a private virtual display, driven through
# its control channel and inspected with the X tools; the product launcher is started too.
# The test launcher shows the page built for the test service: the test compares with that page.
target_link_libraries(test_shell_window PRIVATE quorvanta_shell quorvanta_test_page_table)
add_dependencies(test_shell_window quorvanta-launcher-test quorvanta-launcher)
qv_path_definitions(test_shell_window PRIVATE
  QV_SHELL_LAUNCHER "$<TARGET_FILE:quorvanta-launcher-test>"
  QV_SHELL_PRODUCT_LAUNCHER "$<TARGET_FILE:quorvanta-launcher>"
  QV_SHELL_PAGE_DIR "${QV_SHELL_TEST_PAGE_DIR}")
set_property(TARGET test_shell_window PROPERTY CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/tests/support/with-xvfb.sh")
# A window test waits on the window, the page and the X server several times in one case.
set(QV_TEST_TIMEOUT 900)
