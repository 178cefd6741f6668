# Signs test packages with a key pair made for each test run.
target_link_libraries(test_launcher_update_commands PRIVATE qv_minisign_test)
# One test runs a copy of the headless driver, which must trust the build's test update key.
if(TARGET quorvanta-driver)
  add_dependencies(test_launcher_update_commands quorvanta-driver qv_test_update_key)
endif()
