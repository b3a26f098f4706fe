# A runtime signing key of this build tree's own, for development and the
# tests: with TESSARY_DEV_RUNTIME_KEY=ON and no TESSARY_RUNTIME_KEY given,
# an Ed25519 key pair is made once in the build folder
# (dev-runtime-key.pem, owner-only) and its public half becomes the key the
# node trusts. The local cloud signs its runtime manifest with the private
# half. Never turn it on for a build that is shipped.
option(TESSARY_DEV_RUNTIME_KEY "Trust a runtime signing key made for this build tree (development and tests only)" OFF)
set(TESSARY_DEV_RUNTIME_KEY_FILE "")
if(TESSARY_DEV_RUNTIME_KEY AND TESSARY_RUNTIME_KEY STREQUAL "")
  find_program(TESSARY_OPENSSL openssl REQUIRED)
  set(_dev_key ${CMAKE_BINARY_DIR}/dev-runtime-key.pem)
  if(NOT EXISTS ${_dev_key})
    execute_process(COMMAND ${TESSARY_OPENSSL} genpkey -algorithm ed25519 -out ${_dev_key}
      RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "making the development runtime key: ${_err}")
    endif()
    file(CHMOD ${_dev_key} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  # The raw 32 bytes of the public key are the last 32 of its DER form.
  execute_process(COMMAND sh -c "'${TESSARY_OPENSSL}' pkey -in '${_dev_key}' -pubout -outform DER | tail -c 32 | '${TESSARY_OPENSSL}' base64 -A"
    OUTPUT_VARIABLE _dev_pub RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _dev_pub MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "reading the development runtime key's public half failed")
  endif()
  set(TESSARY_RUNTIME_KEY_IN_USE "${_dev_pub}")
  set(TESSARY_DEV_RUNTIME_KEY_FILE ${_dev_key})
  message(STATUS "Runtime manifests: trusting this build tree's development key")
else()
  set(TESSARY_RUNTIME_KEY_IN_USE "${TESSARY_RUNTIME_KEY}")
endif()
