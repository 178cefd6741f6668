# quorvanta-driver: the launcher's setup hook and command dispatcher without a window, speaking
# JSON lines on standard input and output. A test tool, built with the tests. Its trusted roots are
# a build setting, so any fake service with any test CA can stand in; its service origin is the
# build's unless QUORVANTA_TEST_SERVICE_ORIGIN names another, as each test names the fake service
# host of its own.
if(QUORVANTA_TESTS AND TARGET quorvanta_app)
  set(QUORVANTA_DRIVER_ORIGIN "https://127.0.0.1:18443" CACHE STRING
      "Service origin the headless driver talks to without QUORVANTA_TEST_SERVICE_ORIGIN (https://host[:port], no trailing slash)")
  # The test CA is made when tests/ is configured, which happens after this file; the path is known.
  set(QUORVANTA_DRIVER_ROOTS "${CMAKE_BINARY_DIR}/test-pki/ca.pem" CACHE FILEPATH
      "PEM bundle of the roots the headless driver trusts, embedded at build time")

  # The roots are compiled in like the launcher's own, from the file as it is at build time.
  set(qv_driver_dir "${CMAKE_BINARY_DIR}/generated/driver")
  set(qv_driver_embed "${qv_driver_dir}/embed_roots.cmake")
  file(WRITE "${qv_driver_embed}" [=[
file(READ "${IN}" pem)
file(WRITE "${OUT}.next" "// Generated from ${IN} at build time.\nextern const char* const quorvanta_driver_roots_pem;\nconst char* const quorvanta_driver_roots_pem = R\"qvroots(${pem})qvroots\";\n")
file(RENAME "${OUT}.next" "${OUT}")
]=])
  add_custom_command(
    OUTPUT "${qv_driver_dir}/driver_roots.cpp"
    COMMAND "${CMAKE_COMMAND}" "-DIN=${QUORVANTA_DRIVER_ROOTS}" "-DOUT=${qv_driver_dir}/driver_roots.cpp"
            -P "${qv_driver_embed}"
    DEPENDS "${QUORVANTA_DRIVER_ROOTS}" "${qv_driver_embed}"
    COMMENT "Embedding the headless driver's trusted roots"
    VERBATIM)

  add_executable(quorvanta-driver tools/driver/main.cpp "${qv_driver_dir}/driver_roots.cpp")
  target_link_libraries(quorvanta-driver PRIVATE quorvanta_app quorvanta_test_update_pubkey)  # trusts the test update key
  target_compile_definitions(quorvanta-driver PRIVATE QV_DRIVER_ORIGIN="${QUORVANTA_DRIVER_ORIGIN}")
  qv_warnings(quorvanta-driver)
endif()
