# Run as a script (cmake -P). With MAKE_KEY: makes the maker's key pair in
# KEY_DIR (maker.key, mode 0600, and maker.pub) unless it is there already.
# With BUNDLE: signs that bundle with KEY_DIR/maker.key, so the installer
# helper accepts it. SIGN_TOOL is platform-sign.
if(MAKE_KEY)
  if(NOT EXISTS "${KEY_DIR}/maker.key" OR NOT EXISTS "${KEY_DIR}/maker.pub")
    file(MAKE_DIRECTORY "${KEY_DIR}")
    execute_process(COMMAND "${SIGN_TOOL}" generate-key "${KEY_DIR}/maker.key"
      OUTPUT_VARIABLE public_key RESULT_VARIABLE status ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "platform-sign generate-key failed: ${error}")
    endif()
    string(STRIP "${public_key}" public_key)
    file(WRITE "${KEY_DIR}/maker.pub" "${public_key}\n")
  endif()
endif()
if(BUNDLE)
  execute_process(COMMAND "${SIGN_TOOL}" sign-bundle "${KEY_DIR}/maker.key" "${BUNDLE}"
    RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "signing ${BUNDLE} failed: ${error}")
  endif()
endif()
