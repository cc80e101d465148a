# What `cmake --install` puts under the prefix P, and what the build tree stages under build/ in
# the same places (build/bin beside build/share), so that tests run the real layout:
#   P/bin/morlane, P/bin/morlane-watchdog
#   P/share/morlane/       Info.json, ThirdPartyNotices.txt, fonts, agent-hooks, systemd (the
#                          watchdog's unit)
#   P/share/applications/com.tavrel.Quillbox.RemoteHost.desktop
#   P/share/icons/hicolor/NxN/apps/com.tavrel.Quillbox.RemoteHost.png
#   P/share/man/man1/morlane.1, morlane-watchdog.1
# `cpack -G DEB` packs the same files into a .deb whose dependencies are Debian's runtime
# packages.

configure_file("${PROJECT_SOURCE_DIR}/share/morlane/Info.json.in" "${PROJECT_BINARY_DIR}/share/morlane/Info.json" @ONLY)
file(COPY "${PROJECT_SOURCE_DIR}/share/morlane/fonts" "${PROJECT_SOURCE_DIR}/share/morlane/agent-hooks"
     "${PROJECT_SOURCE_DIR}/share/morlane/ThirdPartyNotices.txt" DESTINATION "${PROJECT_BINARY_DIR}/share/morlane")
file(COPY "${PROJECT_SOURCE_DIR}/share/applications" "${PROJECT_SOURCE_DIR}/share/icons"
     DESTINATION "${PROJECT_BINARY_DIR}/share")

install(FILES "${PROJECT_BINARY_DIR}/share/morlane/Info.json" "${PROJECT_SOURCE_DIR}/share/morlane/ThirdPartyNotices.txt"
        DESTINATION share/morlane)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/share/morlane/fonts" DESTINATION share/morlane)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/share/morlane/agent-hooks" DESTINATION share/morlane USE_SOURCE_PERMISSIONS)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/share/applications" "${PROJECT_SOURCE_DIR}/share/icons" DESTINATION share)
install(FILES "${PROJECT_SOURCE_DIR}/share/man/man1/morlane.1" "${PROJECT_SOURCE_DIR}/share/man/man1/morlane-watchdog.1"
        DESTINATION share/man/man1)

set(CPACK_PACKAGE_NAME morlane)
set(CPACK_PACKAGE_VENDOR "Tavrel")
set(CPACK_PACKAGE_CONTACT "Morlane developers <morlane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Reach and control this computer from your paired phone")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_STRIP_FILES ON)
# The runtime libraries' packages, as dpkg-shlibdeps finds them from the programs' links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the programs start or talk to at run time rather than link.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, dbus")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, avahi-daemon, at-spi2-core")
include(CPack)
