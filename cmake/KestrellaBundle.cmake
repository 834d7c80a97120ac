# The application bundle. One identifier and one function lay out every
# Kestrella.app of the build: the product (build/<preset>/Kestrella.app) and
# the bundles in which tests place a probe as the application.
#
# Kestrella.app/Contents/
#   Info.plist                                 identifier, version, build identifier,
#                                              the maker's package key
#   MacOS/Kestrella                            the application (or the probe)
#   MacOS/KestrellaInstaller                   the privileged helper
#   Library/LaunchDaemons/io.kestrella.installer.plist
#   Resources/kestrella-daemon                 what the in-process installer copies
#   Resources/KestrellaAudioDevice.driver      the plug-in bundle as the driver build made it

# The application's bundle identifier: its Info.plist, and the folder
# "io.kestrella" of the caches where the update framework downloads and the
# update delegate keeps its package backups.
set(KESTRELLA_BUNDLE_IDENTIFIER "io.kestrella" CACHE INTERNAL "the application's bundle identifier")

# The maker's public key in the Info.plist is the one the plug-in bundle is
# signed with (KESTRELLA_MAKER_KEY_DIR, made by the driver's build when the
# build has no key of its own): packages and the plug-in carry one maker.
set(KESTRELLA_BUNDLE_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR}/bundle CACHE INTERNAL "")

# kestrella_app_bundle(<target> BUNDLE <dir> EXECUTABLE <executable target> [IN_PLACE] [INSTALL])
# Assembles the bundle at <dir> (a custom target built with ALL). The
# executable is copied in as Contents/MacOS/Kestrella; with IN_PLACE it is
# built into Contents/MacOS under its own name instead (a test program that
# must run from inside the bundle). INSTALL installs the bundle.
function(kestrella_app_bundle name)
  cmake_parse_arguments(ARG "IN_PLACE;INSTALL" "BUNDLE;EXECUTABLE" "" ${ARGN})
  if(NOT ARG_BUNDLE OR NOT ARG_EXECUTABLE)
    message(FATAL_ERROR "kestrella_app_bundle: BUNDLE and EXECUTABLE are required")
  endif()
  set(contents ${ARG_BUNDLE}/Contents)
  set(depends KestrellaInstaller kestrella-daemon KestrellaAudioDevice)
  if(ARG_IN_PLACE)
    get_target_property(executable_name ${ARG_EXECUTABLE} OUTPUT_NAME)
    if(NOT executable_name)
      set(executable_name ${ARG_EXECUTABLE})
    endif()
    set_target_properties(${ARG_EXECUTABLE} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${contents}/MacOS)
    set(copy_executable)
  else()
    set(executable_name Kestrella)
    set(copy_executable COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${ARG_EXECUTABLE}> ${contents}/MacOS/Kestrella)
    list(APPEND depends ${ARG_EXECUTABLE})
  endif()
  set(key_argument -D KEY_FILE=${KESTRELLA_MAKER_KEY_DIR}/maker.pub)
  list(APPEND depends kestrella_maker_key)
  set(resources ${contents}/Resources)
  add_custom_target(${name} ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${contents}/MacOS ${resources} ${contents}/Library/LaunchDaemons
    COMMAND ${CMAKE_COMMAND} -D TEMPLATE=${KESTRELLA_BUNDLE_CMAKE_DIR}/Info.plist.in -D OUTPUT=${contents}/Info.plist
      -D EXECUTABLE=${executable_name} -D IDENTIFIER=${KESTRELLA_BUNDLE_IDENTIFIER} -D VERSION=${PROJECT_VERSION}
      -D SHA=${KESTRELLA_BUILD_SHA} ${key_argument} -P ${KESTRELLA_BUNDLE_CMAKE_DIR}/info_plist.cmake
    ${copy_executable}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:KestrellaInstaller> ${contents}/MacOS/KestrellaInstaller
    COMMAND ${CMAKE_COMMAND} -E copy ${KESTRELLA_BUNDLE_CMAKE_DIR}/io.kestrella.installer.plist
      ${contents}/Library/LaunchDaemons/io.kestrella.installer.plist
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kestrella-daemon> ${resources}/kestrella-daemon
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${resources}/KestrellaAudioDevice.driver
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${KESTRELLA_DRIVER_BUNDLE} ${resources}/KestrellaAudioDevice.driver
    COMMENT "Assembling ${ARG_BUNDLE}"
    VERBATIM)
  add_dependencies(${name} ${depends})
  if(ARG_IN_PLACE)
    # The program runs from inside the bundle: its build lays the bundle out.
    add_dependencies(${ARG_EXECUTABLE} ${name})
  endif()
  if(ARG_INSTALL)
    install(DIRECTORY ${ARG_BUNDLE} DESTINATION . USE_SOURCE_PERMISSIONS)
  endif()
endfunction()
