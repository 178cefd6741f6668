# The launcher update's test signing key, made with the test tools (nothing of it is committed):
#   qv_minisign_test               signing library for tests (key pairs, minisign signature files)
#   qv-minisign-test               command-line tool: makes the key pair, signs files
#   qv_test_update_key             the key pair under ${build}/test-update-key
#   quorvanta_test_update_pubkey   the key's setting as `quorvanta_test_update_pubkey`, for the
#                                  test-configured launcher and the headless driver
if(QUORVANTA_TESTS)
  add_library(qv_minisign_test STATIC tools/minisign_test/signer.cpp)
  target_include_directories(qv_minisign_test PUBLIC tools/minisign_test)
  target_link_libraries(qv_minisign_test PUBLIC PkgConfig::SODIUM)
  qv_warnings(qv_minisign_test)

  add_executable(qv-minisign-test tools/minisign_test/main.cpp)
  target_link_libraries(qv-minisign-test PRIVATE qv_minisign_test)
  qv_warnings(qv-minisign-test)

  set(QV_TEST_UPDATE_KEY_DIR "${CMAKE_BINARY_DIR}/test-update-key")
  add_custom_command(
    OUTPUT "${QV_TEST_UPDATE_KEY_DIR}/update.key" "${QV_TEST_UPDATE_KEY_DIR}/update.pubkey"
           "${QV_TEST_UPDATE_KEY_DIR}/update_pubkey.cpp"
    COMMAND qv-minisign-test keygen "${QV_TEST_UPDATE_KEY_DIR}"
    DEPENDS qv-minisign-test
    COMMENT "Making the launcher update test key"
    VERBATIM)
  add_custom_target(qv_test_update_key DEPENDS "${QV_TEST_UPDATE_KEY_DIR}/update.key")

  add_library(quorvanta_test_update_pubkey STATIC "${QV_TEST_UPDATE_KEY_DIR}/update_pubkey.cpp")
endif()
