# Signs test packages with a key pair made for each test run.
target_link_libraries(test_launcher_update_commands PRIVATE qv_minisign_test)
