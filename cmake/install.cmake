# Installing (make install, and the Debian package through debian/rules): the program, its
# forced command for SSH, its manual pages in English and Russian, the menu entry, the icon and
# the AppStream metadata.
# Included by the top CMakeLists.txt once the program's target is there.
include(GNUInstallDirs)

# --version and the tests take the version from project().
target_compile_definitions(lumeks PRIVATE LUMEKS_VERSION="${PROJECT_VERSION}")

# bin/ under the prefix; the Debian package sets CMAKE_INSTALL_BINDIR=games.
install(TARGETS lumeks RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The forced command for serving the quiz over SSH and mosh (docs/serving.md); no user runs it.
install(PROGRAMS scripts/ssh-command DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/lumeks)
install(FILES man/lumeks.6 DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
install(FILES man/ru/lumeks.6 DESTINATION ${CMAKE_INSTALL_MANDIR}/ru/man6)

install(FILES data/lumeks.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES data/lumeks-48.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps
        RENAME lumeks.png)
install(FILES data/org.example.lumeks.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The menu entry names the program by its full path, as installed: /usr/games is not on every
# desktop session's PATH. The prefix may be given only at install time (cmake --install
# --prefix), so the entry is written then.
install(CODE "
  set(bindir [[${CMAKE_INSTALL_BINDIR}]])
  if(NOT IS_ABSOLUTE \"\${bindir}\")
    set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
  endif()
  set(LUMEKS_EXEC \"\${bindir}/lumeks\")
  file(READ [[${CMAKE_CURRENT_SOURCE_DIR}/data/lumeks.desktop.in]] entry)
  string(CONFIGURE \"\${entry}\" entry @ONLY)
  file(WRITE [[${CMAKE_CURRENT_BINARY_DIR}/lumeks.desktop]] \"\${entry}\")
  file(INSTALL [[${CMAKE_CURRENT_BINARY_DIR}/lumeks.desktop]]
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
")
