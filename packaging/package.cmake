# The Debian package (cpack -G DEB, `make package`). The program and its read-only files live
# together under /usr/lib/nimbal-email, where the product finds its install root (the folder
# above the executable that holds backend/_defaults and frontend/); /usr/bin holds links to the
# commands. Nothing is ever written there: the app home goes under the user's home.

set(NIMBAL_PACKAGE_ROOT lib/nimbal-email)
set(NIMBAL_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(NIMBAL_PACKAGING_BINARY_DIR ${CMAKE_BINARY_DIR}/packaging)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The commands users run: the desktop program and the backlog and classification tools.
set(NIMBAL_COMMANDS nimbal-email nimbal-email-backlog nimbal-email-classify)
install(TARGETS ${NIMBAL_COMMANDS} RUNTIME DESTINATION ${NIMBAL_PACKAGE_ROOT})
file(MAKE_DIRECTORY ${NIMBAL_PACKAGING_BINARY_DIR}/bin)
foreach(command ${NIMBAL_COMMANDS})
  file(CREATE_LINK ../${NIMBAL_PACKAGE_ROOT}/${command}
       ${NIMBAL_PACKAGING_BINARY_DIR}/bin/${command} SYMBOLIC)
  install(FILES ${NIMBAL_PACKAGING_BINARY_DIR}/bin/${command} DESTINATION bin)
endforeach()

install(DIRECTORY ${CMAKE_SOURCE_DIR}/backend/_defaults DESTINATION ${NIMBAL_PACKAGE_ROOT}/backend)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/frontend DESTINATION ${NIMBAL_PACKAGE_ROOT})

install(FILES ${NIMBAL_PACKAGING_DIR}/nimbal-email.desktop DESTINATION share/applications)
install(FILES ${NIMBAL_PACKAGING_DIR}/nimbal-email.svg
        DESTINATION share/icons/hicolor/scalable/apps)
# A bitmap beside the vector icon for the menus that want one, drawn from the same SVG.
find_program(RSVG_CONVERT_EXECUTABLE rsvg-convert)
if(RSVG_CONVERT_EXECUTABLE)
  set(icon_png ${NIMBAL_PACKAGING_BINARY_DIR}/64x64/nimbal-email.png)
  add_custom_command(OUTPUT ${icon_png}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${NIMBAL_PACKAGING_BINARY_DIR}/64x64
                     COMMAND ${RSVG_CONVERT_EXECUTABLE} -w 64 -h 64 -o ${icon_png}
                             ${NIMBAL_PACKAGING_DIR}/nimbal-email.svg
                     DEPENDS ${NIMBAL_PACKAGING_DIR}/nimbal-email.svg VERBATIM)
  add_custom_target(nimbal-email-icon-png ALL DEPENDS ${icon_png})
  install(FILES ${icon_png} DESTINATION share/icons/hicolor/64x64/apps)
endif()

set(CPACK_PACKAGE_NAME nimbal-email)
set(CPACK_PACKAGE_VENDOR "Nimbal Email developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Nimbal Email developers <dev@nimbal.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Mail assistant that triages your Gmail on this computer")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_PACKAGE_NAME nimbal-email)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary is the synopsis line; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Nimbal Email sorts the mail of your Gmail accounts into labels, writes a morning
briefing and drafts replies. It runs a small web server on this computer and
opens its dashboard in your browser; a tray icon gives the dashboard, a
run-at-login switch and Quit.")
# The linked libraries come from dpkg-shlibdeps. libcurl is loaded at run time, the time
# zones are read from the system's database; the tray's libraries are optional.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, tzdata")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libayatana-appindicator3-1, libgtk-3-0, xdg-utils")

include(CPack)
