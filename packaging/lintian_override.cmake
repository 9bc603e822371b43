# Run by cpack alone: the lintian override belongs to the Debian package,
# not to a plain install under a prefix. file(INSTALL) adds DESTDIR, cpack's
# staging folder, itself.
file(INSTALL ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
     DESTINATION ${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides
     RENAME logcycle)
