# Installing roundcorners as a Linux command (native build only; the Windows
# DLL is handed to the paint application by hand): the program, its manual
# page, its bash completion and the licence, under CMAKE_INSTALL_PREFIX (and
# DESTDIR), and the same as a Debian package through CPack.
include(GNUInstallDirs)

# Debian's copyright file: the licence in the machine-readable format, made
# from LICENSE so that there is one text to keep.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence)
string(REGEX MATCH "Copyright ([^\n]*)\n" copyright "${licence}")
set(copyright "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright [^\n]*\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n+$" "" licence "${licence}")
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n" "\n " licence "${licence}")
file(WRITE ${CMAKE_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: roundcorners

Files: *
Copyright: ${copyright}
License: MIT

License: MIT
 ${licence}
")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)

# Directories made by the install get these whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS roundcorners RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/host/roundcorners.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/host/command/roundcorners-completion.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME roundcorners)
install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/roundcorners)
# roundcorners serve's systemd unit, where packages put theirs; the package
# installs it and enables nothing (packaging/roundcorners.service says how).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/roundcorners.service DESTINATION lib/systemd/system)

# The package. dpkg-shlibdeps (dpkg-dev) computes Depends from the libraries
# the program links; the file name is roundcorners_VERSION_ARCH.deb. The
# libraries it opens on first use (host/shared_library.h) are no longer
# linked, so dpkg-shlibdeps cannot see them: they are named here, with the
# versions it gave when they were linked, and it appends the rest.
# Installing (and CPack's staging) builds nothing: the package needs only
# roundcorners, built beforehand (scripts/package-deb.sh), not the tests,
# benchmark and fuzzers of the whole build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME roundcorners)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "roundcorner developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "round the corners of PNG, JPEG, WebP, GIF, AVIF and HEIC images")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"roundcorners runs the rounded-corner filter plug-in on image files: the
pixels outside a quarter ellipse in each corner take a background colour,
and the cut edge is smoothed. The output keeps the input's kind (PNG, JPEG,
WebP, GIF or AVIF; HEIC is read only) and its depth, and the settings are
kept in the plug-in's own file. roundcorners serve does the same over HTTP.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "roundcorner developers")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libheif1 (>= 1.13.0), libwebp7 (>= 1.2.4), libwebpdemux2 (>= 1.2.4), libwebpmux3 (>= 1.2.4), libgif7 (>= 5.2.1), libmicrohttpd12 (>= 0.9.64), libnettle8")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
