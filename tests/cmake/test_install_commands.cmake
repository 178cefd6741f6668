# One install runs through the headless driver executable; build it first.
if(TARGET quorvanta-driver)
  add_dependencies(test_install_commands quorvanta-driver)
endif()
