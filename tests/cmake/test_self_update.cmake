# Signs test packages with a key pair made for each test run.
target_link_libraries(test_self_update PRIVATE qv_minisign_test)
