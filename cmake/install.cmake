# Installing (make install) and the Debian package (make package): the program and its manual
# pages, English and Russian. Included at the end of the top CMakeLists.txt.
include(GNUInstallDirs)

# --version, the package and the tests all take the version from project().
target_compile_definitions(lumeks PRIVATE LUMEKS_VERSION="${PROJECT_VERSION}")

install(TARGETS lumeks RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/lumeks.6 DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
install(FILES man/ru/lumeks.6 DESTINATION ${CMAKE_INSTALL_MANDIR}/ru/man6)

set(LUMEKS_MAINTAINER "lumeks maintainers <lumeks@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumeks)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${LUMEKS_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "full-screen geography quiz for the terminal, in Russian")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "In which part of the world does each of 231 countries and territories lie?\n"
    "The quiz asks in Russian on a DOS-style blue screen of 80 columns, keeps\n"
    "count of right and wrong answers, and marks each answer with a tone.\n"
    "It needs a terminal of at least 80x24.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LUMEKS_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# ALSA is opened at run time, so no library dependency names it; without it the quiz is silent.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libasound2)
find_program(LUMEKS_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(LUMEKS_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
endif()
include(CPack)

if(LUMEKS_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli/CMakeLists.txt)
  add_subdirectory(tests/cli)
endif()
