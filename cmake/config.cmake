# Generates the compiled-in settings, with the trusted roots embedded as one PEM text.
if(NOT EXISTS "${QUORVANTA_TLS_ROOTS}")
  message(FATAL_ERROR "QUORVANTA_TLS_ROOTS names no file: ${QUORVANTA_TLS_ROOTS}")
endif()
file(READ "${QUORVANTA_TLS_ROOTS}" QV_TLS_ROOTS_PEM)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUORVANTA_TLS_ROOTS}")
set(QV_VERSION "${PROJECT_VERSION}")
set(QV_CONFIG_SOURCE "${CMAKE_BINARY_DIR}/generated/config_values.cpp")
configure_file("${CMAKE_SOURCE_DIR}/src/config_values.cpp.in" "${QV_CONFIG_SOURCE}" @ONLY)
