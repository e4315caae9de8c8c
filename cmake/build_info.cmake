# Build constants: version, build number, build stamp, and the data key.
# The key never enters the source tree: it lives in a file outside the repository, created
# once from random bytes, and is compiled into a generated header in the build folder only.
set(QUORVANE_VERSION_TEXT "2.0")
set(QUORVANE_BUILD_NUMBER "602")
string(TIMESTAMP QUORVANE_BUILD_STAMP "%Y-%m-%dT%H:%M:%SZ+00:00" UTC)

if(DEFINED ENV{XDG_CONFIG_HOME} AND NOT "$ENV{XDG_CONFIG_HOME}" STREQUAL "")
  set(_quorvane_key_dir "$ENV{XDG_CONFIG_HOME}/quorvane-build")
else()
  set(_quorvane_key_dir "$ENV{HOME}/.config/quorvane-build")
endif()
set(QUORVANE_DATA_KEY_FILE "${_quorvane_key_dir}/data.key" CACHE FILEPATH
    "32-byte key that encrypts the data file; created from random bytes when missing")
set(QUORVANE_PING_URL "" CACHE STRING "Usage endpoint; the ping is off when empty")
set(QUORVANE_PING_KEY_FILE "" CACHE FILEPATH "Key file of the usage endpoint")
set(QUORVANE_SUPPORT_URL "https://quorvane.example/support" CACHE STRING "Support link of the error page")

if(NOT EXISTS "${QUORVANE_DATA_KEY_FILE}")
  get_filename_component(_key_dir "${QUORVANE_DATA_KEY_FILE}" DIRECTORY)
  file(MAKE_DIRECTORY "${_key_dir}")
  execute_process(
    COMMAND sh -c "umask 077 && head -c 32 /dev/urandom > \"$1.tmp\" && mv -n \"$1.tmp\" \"$1\"" sh
            "${QUORVANE_DATA_KEY_FILE}"
    RESULT_VARIABLE _key_rc)
  if(NOT _key_rc EQUAL 0)
    message(FATAL_ERROR "Could not create the data key ${QUORVANE_DATA_KEY_FILE}")
  endif()
  message(STATUS "Created a new data key in ${QUORVANE_DATA_KEY_FILE}")
endif()
file(READ "${QUORVANE_DATA_KEY_FILE}" _key_hex HEX)
string(LENGTH "${_key_hex}" _key_len)
if(NOT _key_len EQUAL 64)
  message(FATAL_ERROR "${QUORVANE_DATA_KEY_FILE} must hold exactly 32 bytes")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," QUORVANE_DATA_KEY_BYTES "${_key_hex}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUORVANE_DATA_KEY_FILE}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.h.in ${CMAKE_BINARY_DIR}/generated/build_info.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/data_key.h.in ${CMAKE_BINARY_DIR}/generated/data_key.h @ONLY)
