# Signs test packages with a key pair made for each test run.
target_link_libraries(test_launcher_update_commands PRIVATE qv_minisign_test)
# One test runs a copy of the headless driver, which must trust the build's test update key.
if(TARGET quorvanta-driver)
  add_dependencies(test_launcher_update_commands quorvanta-driver qv_test_update_key)
endif()
# One test holds a driver's flush of its update while a second driver updates; the library that
# holds it is preloaded into that driver.
add_library(qv_fsync_gate SHARED support/preload/fsync_gate.cpp)
qv_warnings(qv_fsync_gate)
add_dependencies(test_launcher_update_commands qv_fsync_gate)
qv_path_definitions(test_launcher_update_commands PRIVATE QV_FSYNC_GATE_LIBRARY "$<TARGET_FILE:qv_fsync_gate>")
# Its cases wait on other processes (drivers, bridges) several times in one case.
set(QV_TEST_TIMEOUT 900)
