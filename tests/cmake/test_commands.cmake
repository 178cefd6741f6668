# The command tests sign in and out against a real Secret Service: run them, and their discovery,
# inside a private D-Bus session with its own unlocked gnome-keyring.
set_target_properties(test_commands PROPERTIES
  CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_SOURCE_DIR}/support/with-keyring.sh")
