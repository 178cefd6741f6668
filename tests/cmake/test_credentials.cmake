# The credential tests talk to a real Secret Service: every run, test discovery included, goes
# through a private D-Bus session with its own unlocked gnome-keyring.
set_target_properties(test_credentials PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/support/with-keyring.sh")
