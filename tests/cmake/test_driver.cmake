# The driver test runs the quorvanta-driver executable; build it first.
if(TARGET quorvanta-driver)
  add_dependencies(test_driver quorvanta-driver)
endif()
# Its cases wait on other processes (drivers, bridges) several times in one case.
set(QV_TEST_TIMEOUT 900)
