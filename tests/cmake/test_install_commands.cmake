# One install runs through the headless driver executable; build it first.
if(TARGET quorvanta-driver)
  add_dependencies(test_install_commands quorvanta-driver)
endif()
# Its cases wait on other processes (drivers, bridges) several times in one case.
set(QV_TEST_TIMEOUT 900)
