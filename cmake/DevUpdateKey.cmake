# An update signing key of this build tree's own, for development and the
# tests: with TESSARY_DEV_RUNTIME_KEY=ON and no TESSARY_UPDATE_PUBKEY given,
# a minisign key pair without a password is made once in the build folder
# (dev-update-key.pub, and dev-update-key.key owner-only), and the base64
# of the public-key file becomes TESSARY_UPDATE_PUBKEY, the key the desktop
# trusts. The local cloud signs update packages with the secret half
# (TESSARY_DEV_UPDATE_KEY_FILE). Never turn it on for a build that is
# shipped.
set(TESSARY_UPDATE_PUBKEY "" CACHE STRING
  "The minisign public key the desktop trusts for updates: base64 of the .pub file (152 characters)")
set(TESSARY_DEV_UPDATE_KEY_FILE "")
if(TESSARY_DEV_RUNTIME_KEY AND TESSARY_UPDATE_PUBKEY STREQUAL "")
  find_program(TESSARY_MINISIGN minisign REQUIRED)
  find_program(TESSARY_OPENSSL openssl REQUIRED)
  set(_dev_update_pub ${CMAKE_BINARY_DIR}/dev-update-key.pub)
  set(_dev_update_sec ${CMAKE_BINARY_DIR}/dev-update-key.key)
  # minisign writes the key id in its comment line without leading zeros,
  # so one pair in 256 encodes to fewer than the 152 characters the desktop
  # expects: such a pair is made again.
  set(_dev_update_b64 "")
  if(EXISTS ${_dev_update_pub} AND EXISTS ${_dev_update_sec})
    execute_process(COMMAND ${TESSARY_OPENSSL} base64 -A -in ${_dev_update_pub}
      OUTPUT_VARIABLE _dev_update_b64 RESULT_VARIABLE _rc)
  endif()
  foreach(_attempt RANGE 16)
    string(LENGTH "${_dev_update_b64}" _len)
    if(_len EQUAL 152)
      break()
    endif()
    execute_process(COMMAND ${TESSARY_MINISIGN} -G -W -f -p ${_dev_update_pub} -s ${_dev_update_sec}
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "making the development update key: ${_err}")
    endif()
    file(CHMOD ${_dev_update_sec} PERMISSIONS OWNER_READ OWNER_WRITE)
    execute_process(COMMAND ${TESSARY_OPENSSL} base64 -A -in ${_dev_update_pub}
      OUTPUT_VARIABLE _dev_update_b64 RESULT_VARIABLE _rc)
  endforeach()
  string(LENGTH "${_dev_update_b64}" _len)
  if(NOT _rc EQUAL 0 OR NOT _dev_update_b64 MATCHES "^[A-Za-z0-9+/]+=*$" OR NOT _len EQUAL 152)
    message(FATAL_ERROR "reading the development update key's public half failed")
  endif()
  # Shadows the empty cache entry for everything configured after this.
  set(TESSARY_UPDATE_PUBKEY "${_dev_update_b64}")
  set(TESSARY_DEV_UPDATE_KEY_FILE ${_dev_update_sec})
  message(STATUS "Desktop updates: trusting this build tree's development key")
endif()
