# What `cmake --install` puts where, and the two Debian packages that `cpack`
# builds from the same rules (one per install component):
#
#   Plugin         vantiro-authorization-plugin: the shared library under
#                  ${CMAKE_INSTALL_LIBDIR}/vantiro/plugins, the documents, the
#                  JSON schemas, the API description, the sample configuration
#                  and the monitoring files under its doc folder, and the
#                  decision log's logrotate snippet.
#   SampleService  vantiro-sample-auth-service: the sample authorization web
#                  services (C++ and Python), their manual pages and their
#                  sample data.
#
# Both packages carry the project's version (project() in CMakeLists.txt), a
# copyright file (cmake/debian/copyright) and a changelog.Debian.gz made from
# CHANGELOG.md, as Debian's policy wants of every package.

# Each package has its own documentation folder, named after it.
set(VANTIRO_PLUGIN_PACKAGE vantiro-authorization-plugin)
set(VANTIRO_SAMPLE_PACKAGE vantiro-sample-auth-service)
if(NOT DEFINED CMAKE_INSTALL_DOCDIR)
  set(CMAKE_INSTALL_DOCDIR "share/doc/${VANTIRO_PLUGIN_PACKAGE}" CACHE PATH
      "Documentation of the plug-in (DATAROOTDIR/doc/${VANTIRO_PLUGIN_PACKAGE})")
endif()
include(GNUInstallDirs)

set(VANTIRO_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/vantiro/plugins" CACHE PATH
    "Folder of the plug-in's shared library, from which the host loads it")
set(VANTIRO_INSTALL_SAMPLE_DATADIR "${CMAKE_INSTALL_DATADIR}/vantiro-sample-auth")
set(VANTIRO_INSTALL_SAMPLE_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${VANTIRO_SAMPLE_PACKAGE}")
# Absolute, as logrotate reads only this folder. The plug-in's package holds
# the snippet; a plain `cmake --install` leaves /etc alone (the component
# Plugin alone installs it: `cmake --install build --component Plugin`).
set(VANTIRO_INSTALL_LOGROTATEDIR "/etc/logrotate.d" CACHE PATH
    "Folder of the decision log's logrotate snippet")

# ---- Generated documents: each package's Debian changelog, the manual pages
set(CPACK_PACKAGE_CONTACT "Vantiro authorization plug-in developers <vantiro-authorization@example.org>")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VANTIRO_GZIP gzip REQUIRED)
set(VANTIRO_PACKAGING_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(VANTIRO_PACKAGING_OUTPUTS)
foreach(package IN ITEMS ${VANTIRO_PLUGIN_PACKAGE} ${VANTIRO_SAMPLE_PACKAGE})
  set(output ${VANTIRO_PACKAGING_DIR}/${package}/changelog.Debian.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VANTIRO_PACKAGING_DIR}/${package}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/cmake/DebianChangelog.py
            ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md ${package} ${PROJECT_VERSION}
            ${CPACK_DEBIAN_PACKAGE_RELEASE} "${CPACK_PACKAGE_CONTACT}" ${output}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_SOURCE_DIR}/cmake/DebianChangelog.py
    COMMENT "Debian changelog of ${package}" VERBATIM)
  list(APPEND VANTIRO_PACKAGING_OUTPUTS ${output})
endforeach()
set(VANTIRO_MANUAL_PAGES vantiro-sample-auth vantiro-sample-auth-python)
foreach(page IN LISTS VANTIRO_MANUAL_PAGES)
  set(output ${VANTIRO_PACKAGING_DIR}/man/${page}.1.gz)
  # gzip -n: no name nor time stamp, so that two builds give the same bytes
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VANTIRO_PACKAGING_DIR}/man
    COMMAND ${VANTIRO_GZIP} -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page}.1 > ${output}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page}.1
    COMMENT "Manual page ${page}(1)")
  list(APPEND VANTIRO_PACKAGING_OUTPUTS ${output})
endforeach()
add_custom_target(vantiro-packaging-documents ALL DEPENDS ${VANTIRO_PACKAGING_OUTPUTS})

# ---- The plug-in
install(TARGETS VantiroAuthorization
  LIBRARY DESTINATION ${VANTIRO_INSTALL_PLUGINDIR} COMPONENT Plugin)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Plugin)
install(FILES cmake/debian/copyright ${VANTIRO_PACKAGING_DIR}/${VANTIRO_PLUGIN_PACKAGE}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Plugin)
install(FILES cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME ${VANTIRO_PLUGIN_PACKAGE} COMPONENT Plugin)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Plugin
  FILES_MATCHING PATTERN "*.md" PATTERN "*.json" PATTERN "*.yaml" PATTERN "*.yml"
  PATTERN "man" EXCLUDE)
install(FILES Resources/logrotate/vantiro-authorization-plugin
  DESTINATION ${VANTIRO_INSTALL_LOGROTATEDIR} COMPONENT Plugin EXCLUDE_FROM_ALL)
install(FILES
  Samples/config/devhost.json
  Resources/DefaultConfiguration.json
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT Plugin)

# ---- The sample web services
if(TARGET vantiro-sample-auth)
  install(TARGETS vantiro-sample-auth RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT SampleService)
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/Samples/PythonAuthService/vantiro_sample_auth.py)
  install(PROGRAMS Samples/PythonAuthService/vantiro_sample_auth.py
    DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME vantiro-sample-auth-python COMPONENT SampleService)
endif()
install(FILES Samples/data/auth-service.json
  DESTINATION ${VANTIRO_INSTALL_SAMPLE_DATADIR} COMPONENT SampleService)
install(FILES docs/web-service-protocol.md
  DESTINATION ${VANTIRO_INSTALL_SAMPLE_DOCDIR} COMPONENT SampleService OPTIONAL)
install(FILES cmake/debian/copyright ${VANTIRO_PACKAGING_DIR}/${VANTIRO_SAMPLE_PACKAGE}/changelog.Debian.gz
  DESTINATION ${VANTIRO_INSTALL_SAMPLE_DOCDIR} COMPONENT SampleService)
install(FILES cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME ${VANTIRO_SAMPLE_PACKAGE} COMPONENT SampleService)
foreach(page IN LISTS VANTIRO_MANUAL_PAGES)
  install(FILES ${VANTIRO_PACKAGING_DIR}/man/${page}.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT SampleService)
endforeach()

# ---- Debian packages
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantiro-authorization)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Plugin SampleService)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(VANTIRO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VANTIRO_DPKG_SHLIBDEPS)
  # The run-time libraries (libcurl, jsoncpp, Boost) become the Depends field.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# A description's first line is the package's synopsis.
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME ${VANTIRO_PLUGIN_PACKAGE})
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION
  "Authorization plug-in for the Vantiro medical-imaging server
Decides for every HTTP request whether the server may serve it, from the
tokens it carries, a remote authorization web service and a table of
permission rules. The host loads it from
${CPACK_PACKAGING_INSTALL_PREFIX}/${VANTIRO_INSTALL_PLUGINDIR}.")

# A file under /etc is the site's to edit: an upgrade keeps its changes.
set(VANTIRO_PLUGIN_CONFFILES ${VANTIRO_PACKAGING_DIR}/conffiles)
file(WRITE ${VANTIRO_PLUGIN_CONFFILES} "${VANTIRO_INSTALL_LOGROTATEDIR}/vantiro-authorization-plugin\n")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_CONTROL_EXTRA ${VANTIRO_PLUGIN_CONFFILES})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SAMPLESERVICE_PACKAGE_NAME ${VANTIRO_SAMPLE_PACKAGE})
set(CPACK_DEBIAN_SAMPLESERVICE_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_SAMPLESERVICE_DESCRIPTION
  "Sample authorization web services for the Vantiro authorization plug-in
Two small web services (vantiro-sample-auth in C++, vantiro-sample-auth-python
in Python) that answer the plug-in's exchanges from a JSON file of users,
resource tokens and roles. For trials and tests: the sample tokens are public.")

include(CPack)
