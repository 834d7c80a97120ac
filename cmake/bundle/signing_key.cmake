# Makes the build tree's development package-signing key pair once:
# DIR/package.key (secret) and DIR/package.pub (public, base64).
#   cmake -D PKGBUILD=<pkgbuild> -D DIR=<folder> -P signing_key.cmake
if(EXISTS "${DIR}/package.key" AND EXISTS "${DIR}/package.pub")
  return()
endif()
file(MAKE_DIRECTORY "${DIR}")
execute_process(COMMAND "${PKGBUILD}" --generate-key "${DIR}/package.key"
  OUTPUT_VARIABLE public_key RESULT_VARIABLE status)
string(STRIP "${public_key}" public_key)
if(NOT status EQUAL 0 OR public_key STREQUAL "")
  message(FATAL_ERROR "pkgbuild --generate-key failed: ${status}")
endif()
file(WRITE "${DIR}/package.pub" "${public_key}\n")
