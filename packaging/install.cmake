# Install rules (cmake --install) and the Debian package built from them
# (cpack -G DEB, or scripts/package.sh from a fresh clone).
#
#   <bindir>/Tavrin, Mobrel, tavrin-store     the programs
#   <mandir>/man1/<program>.1.gz              their manual pages
#   lib/systemd/system/tavrin.service         the unit
#   /etc/tavrin/Tavrin.conf                   a service's configuration (a conffile)
#   <datadir>/tavrin/Tavrin.conf, Mobrel.conf the samples
#   <datadir>/tavrin/prometheus-scrape.yml    a scrape job for the metrics endpoint
#   <datadir>/tavrin/prometheus-alerts.yml    alerting rules on its metrics
#   share/doc/tavrin/README.md, docs/         this guide and the pages it links to
#   share/doc/tavrin/LICENSE                  a link to copyright, which the README links
#   share/doc/tavrin/copyright, changelog.gz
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

install(FILES samples/Tavrin.conf samples/Mobrel.conf samples/prometheus-scrape.yml samples/prometheus-alerts.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin)
# The server reads "../../Tavrin.conf" from its working directory; the
# package's postinst links that path of the state directory to this file.
# It is a service's configuration, not the sample: a cache sized for a
# service, changes synced every second, compaction by itself, no log lines
# per call, the metrics on 127.0.0.1:9464, the port of the scrape job
# beside the samples (README: "Running it as a service").
install(FILES ${TAVRIN_PACKAGING_DIR}/Tavrin.conf DESTINATION /etc/tavrin)
install(FILES README.md ${TAVRIN_PACKAGING_DIR}/debian/copyright DESTINATION ${TAVRIN_DOC_DESTINATION})
# The README links to LICENSE beside it; the package's copyright file holds
# the licence, so LICENSE is a link to it.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(CREATE_LINK copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/LICENSE SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/LICENSE DESTINATION ${TAVRIN_DOC_DESTINATION})
# The README links to these, by paths relative to it, and they to each
# other (the package test follows every link).
install(FILES docs/operations.md docs/performance.md docs/design.md docs/development.md docs/alerts.md docs/side-by-side.png docs/side-by-side.txt
              docs/side-by-side-merged.txt
        DESTINATION ${TAVRIN_DOC_DESTINATION}/docs)

# Who answers for the package: its Maintainer field and the name under its
# changelog entries. Set it to a real person or list when building a package
# for others (scripts/package.sh passes TAVRIN_MAINTAINER on).
set(TAVRIN_MAINTAINER "Tavrin maintainers <tavrin-maintainers@example.org>"
    CACHE STRING "The package's maintainer, as \"Name <address>\"")

# Manual pages (docs/man) and the changelog go compressed, as Debian keeps
# them, and without a time stamp in the gzip header, so that a build is
# reproducible.
set(TAVRIN_MAN_PAGES Tavrin Mobrel)
if(TARGET tavrin-store)
  list(APPEND TAVRIN_MAN_PAGES tavrin-store)
endif()
set(TAVRIN_GZIPPED ${CMAKE_CURRENT_BINARY_DIR}/packaging/gz)
configure_file(${TAVRIN_PACKAGING_DIR}/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
set(TAVRIN_GZIP_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog)
set(TAVRIN_MAN_FILES)
foreach(page ${TAVRIN_MAN_PAGES})
  # Each page names the version it comes with.
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.1 ${CMAKE_CURRENT_BINARY_DIR}/packaging/${page}.1 @ONLY)
  list(APPEND TAVRIN_GZIP_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/packaging/${page}.1)
  list(APPEND TAVRIN_MAN_FILES ${TAVRIN_GZIPPED}/${page}.1.gz)
endforeach()
install(CODE "
  file(MAKE_DIRECTORY \"${TAVRIN_GZIPPED}\")
  foreach(source ${TAVRIN_GZIP_SOURCES})
    get_filename_component(name \"\${source}\" NAME)
    execute_process(COMMAND gzip -9nc \"\${source}\" OUTPUT_FILE \"${TAVRIN_GZIPPED}/\${name}.gz\"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"gzip \${source} failed: \${status}\")
    endif()
  endforeach()
")
install(FILES ${TAVRIN_MAN_FILES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TAVRIN_GZIPPED}/changelog.gz DESTINATION ${TAVRIN_DOC_DESTINATION})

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
set(CPACK_PACKAGE_CONTACT "${TAVRIN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small networked key-value store: the Tavrin server and the Mobrel client")
# Lines of at most 80 characters, as the control file wants them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Tavrin keeps a bounded in-memory cache in front of append-only files and"
    "serves the Zelvor service over gRPC (plaintext HTTP/2) on localhost, with"
    "the standard health checking service and server reflection beside it."
    "Mobrel runs a file of GET, PUT and DEL commands against it; tavrin-store"
    "checks, compacts, dumps and loads a data directory offline."
    "The package runs Tavrin as a systemd service under a user of its own, with"
    "its configuration in /etc/tavrin and its data in /var/lib/tavrin.")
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
    ${TAVRIN_PACKAGING_DIR}/debian/conffiles
    ${TAVRIN_PACKAGING_DIR}/debian/postinst
    ${TAVRIN_PACKAGING_DIR}/debian/prerm
    ${TAVRIN_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
