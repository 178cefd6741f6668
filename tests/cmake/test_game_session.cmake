# A session signs the pilot in through the headless driver, which touches the credential store:
# run these tests, and their discovery, against a private gnome-keyring on a private D-Bus.
set_target_properties(test_game_session PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/support/with-keyring.sh")
if(TARGET quorvanta-driver)
  add_dependencies(test_game_session quorvanta-driver)
endif()
# Its cases wait on other processes (drivers, bridges) several times in one case.
set(QV_TEST_TIMEOUT 900)
