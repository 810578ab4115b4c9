# Install rules (cmake --install) and the Debian package built from them
# (cpack -G DEB, or scripts/package.sh from a fresh clone).
#
#   <bindir>/Tavrin, Mobrel, tavrin-store     the programs
#   lib/systemd/system/tavrin.service         the unit
#   <datadir>/tavrin/Tavrin.conf, Mobrel.conf the samples; the package copies
#                                             Tavrin.conf as the first configuration
#   share/doc/tavrin/README.md, docs/       this guide and the pages it links to
#
# Included from the end of the top-level list file, so that every program
# target, the store tool's among them, is known here.
include(GNUInstallDirs)

set(TAVRIN_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(TAVRIN_DOC_DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tavrin)

install(TARGETS Tavrin Mobrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tavrin-store)
  install(TARGETS tavrin-store RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES samples/Tavrin.conf samples/Mobrel.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin)
install(FILES README.md DESTINATION ${TAVRIN_DOC_DESTINATION})
# The README links to these, by paths relative to it.
install(FILES docs/performance.md docs/design.md docs/side-by-side.png docs/side-by-side.txt
        DESTINATION ${TAVRIN_DOC_DESTINATION}/docs)

# The unit names the installed program, so it is written at install time,
# when the prefix is the one installed to (cpack's, not the configured one).
set(TAVRIN_UNIT ${CMAKE_CURRENT_BINARY_DIR}/packaging/tavrin.service)
install(CODE "
  set(TAVRIN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(TAVRIN_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${TAVRIN_DOC_DESTINATION}\")
  configure_file(\"${TAVRIN_PACKAGING_DIR}/tavrin.service.in\" \"${TAVRIN_UNIT}\" @ONLY)
")
install(FILES ${TAVRIN_UNIT} DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tavrin maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small networked key-value store: the Tavrin server and the Mobrel client")
set(CPACK_PACKAGE_DESCRIPTION
    "Tavrin keeps a bounded in-memory cache in front of append-only files and serves the Zelvor service over gRPC (plaintext HTTP/2) on localhost, with the standard health checking service and server reflection beside it. Mobrel runs a file of GET, PUT and DEL commands against it. The package runs Tavrin as a systemd service under a user of its own, with its state in /var/lib/tavrin.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The gRPC, Protocol Buffers and C++ runtime libraries, with the versions the
# programs were linked against; passwd for the user the scripts create.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TAVRIN_PACKAGING_DIR}/debian/postinst
    ${TAVRIN_PACKAGING_DIR}/debian/prerm
    ${TAVRIN_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
