# The driver test runs the quorvanta-driver executable; build it first.
if(TARGET quorvanta-driver)
  add_dependencies(test_driver quorvanta-driver)
endif()
