# Writes a bundle's Info.plist from the template (only when its text
# changes). The package key is KEY, or the first line of KEY_FILE.
#   cmake -D TEMPLATE= -D OUTPUT= -D EXECUTABLE= -D IDENTIFIER= -D VERSION= -D SHA=
#         (-D KEY= | -D KEY_FILE=) -P info_plist.cmake
if(NOT DEFINED KEY)
  file(STRINGS "${KEY_FILE}" KEY LIMIT_COUNT 1)
endif()
if(KEY STREQUAL "")
  message(FATAL_ERROR "no package-signing key for ${OUTPUT}")
endif()
set(KESTRELLA_APP_EXECUTABLE "${EXECUTABLE}")
set(KESTRELLA_BUNDLE_IDENTIFIER "${IDENTIFIER}")
set(PROJECT_VERSION "${VERSION}")
set(KESTRELLA_BUILD_SHA "${SHA}")
set(KESTRELLA_PACKAGE_SIGNING_KEY "${KEY}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
