# What `cmake --install` puts where, and the two Debian packages that `cpack`
# builds from the same rules (one per install component):
#
#   Plugin         vantiro-authorization-plugin: the shared library under
#                  ${CMAKE_INSTALL_LIBDIR}/vantiro/plugins, the documents, the
#                  JSON schemas and the sample configuration under its doc folder.
#   SampleService  vantiro-sample-auth-service: the sample authorization web
#                  services (C++ and Python) and their sample data.
#
# Both packages carry the project's version (project() in CMakeLists.txt).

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

# ---- The plug-in
install(TARGETS VantiroAuthorization
  LIBRARY DESTINATION ${VANTIRO_INSTALL_PLUGINDIR} COMPONENT Plugin)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Plugin)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Plugin
  FILES_MATCHING PATTERN "*.md" PATTERN "*.json")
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

# ---- Debian packages
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantiro-authorization)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vantiro authorization plug-in developers <vantiro-authorization@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Plugin SampleService)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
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

set(CPACK_DEBIAN_SAMPLESERVICE_PACKAGE_NAME ${VANTIRO_SAMPLE_PACKAGE})
set(CPACK_DEBIAN_SAMPLESERVICE_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_SAMPLESERVICE_DESCRIPTION
  "Sample authorization web services for the Vantiro authorization plug-in
Two small web services (vantiro-sample-auth in C++, vantiro-sample-auth-python
in Python) that answer the plug-in's exchanges from a JSON file of users,
resource tokens and roles. For trials and tests: the sample tokens are public.")

include(CPack)
