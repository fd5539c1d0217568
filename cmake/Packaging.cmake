# Debian packages of quillmar-host and quillmar-relay, made by CPack from a
# finished build:
#
#   cpack --config BUILD/CPackConfig.cmake -B OUTDIR
#
# Nothing here adds to the build itself: the install rules run only when
# packaging, and the files they need are made then, not at configure time.
if(WIN32 OR QUILLMAR_FUZZ OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(QUILLMAR_PACKAGE_MAINTAINER "Quillmar developers <packages@quillmar.example>"
    CACHE STRING "The Maintainer of the Debian packages")

# Debian's version: a pre-release ("1.9.0-beta.19") sorts before its release
# only with a tilde. The numbers must be the ones the build took.
file(STRINGS "${PROJECT_SOURCE_DIR}/src/host/version.h" quillmar_version_line REGEX "^#define QUILLMAR_VERSION ")
string(REGEX MATCH "\"([^\"]+)\"" quillmar_version_quoted "${quillmar_version_line}")
set(quillmar_full_version "${CMAKE_MATCH_1}")
if(NOT quillmar_full_version MATCHES "^${PROJECT_VERSION}([-+][0-9A-Za-z.]+)?$")
  message(FATAL_ERROR "The version ${quillmar_full_version} in src/host/version.h does not start with ${PROJECT_VERSION}.")
endif()
string(REPLACE "-" "~" QUILLMAR_DEB_VERSION "${quillmar_full_version}")

set(quillmar_packaging "${PROJECT_SOURCE_DIR}/packaging")

# The copyright file; the changelog and the manual pages are compressed as
# Debian wants them (gzip -9n) when the component is installed.
function(quillmar_package_docs component package)
  install(FILES "${quillmar_packaging}/copyright" DESTINATION share/doc/${package}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT ${component})
  install(CODE "
    set(QUILLMAR_DEB_VERSION \"${QUILLMAR_DEB_VERSION}\")
    set(QUILLMAR_DEB_MAINTAINER \"${QUILLMAR_PACKAGE_MAINTAINER}\")
    set(quillmar_docs_in \"${quillmar_packaging}\")
    set(quillmar_docs_package \"${package}\")
    set(quillmar_docs_pages \"${ARGN}\")
    include(\"${quillmar_packaging}/docs.cmake\")
  " COMPONENT ${component})
endfunction()

# The controller web app, without its tests and their packages.
function(quillmar_package_web_app component destination)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/web/" DESTINATION ${destination} COMPONENT ${component}
          FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE
          REGEX "/web/tests$" EXCLUDE
          PATTERN "node_modules" EXCLUDE
          REGEX "/\\.[^/]*$" EXCLUDE)
endfunction()

set(quillmar_components)

if(TARGET quillmar-host)
  list(APPEND quillmar_components host)
  # --offline serves the web app from the PC itself.
  quillmar_package_web_app(host share/quillmar-host/web)
  quillmar_package_docs(host quillmar-host quillmar-host.1)
  set(CPACK_DEBIAN_HOST_PACKAGE_NAME quillmar-host)
  set(CPACK_DEBIAN_HOST_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_HOST_PACKAGE_SUGGESTS "ffmpeg, xdg-utils")
  set(CPACK_DEBIAN_HOST_DESCRIPTION "remote control of this desktop from a phone or browser
quillmar-host shares an X11 desktop with a phone, or a browser on another
computer, only after the person at the PC allows it: the screen as H.264
video (with FFmpeg) or JPEG pictures, mouse and keyboard, clipboard text and
files. Pairing goes through a QR code and a connection service such as
quillmar-relay; with --offline a phone on the same network pairs with a code
and no service, for input only.")
endif()

if(TARGET quillmar-relay)
  list(APPEND quillmar_components relay)
  quillmar_package_web_app(relay share/quillmar-relay/web)
  quillmar_package_docs(relay quillmar-relay quillmar-relay.1 quillmar-relay-admin.8)
  install(FILES "${quillmar_packaging}/quillmar-relay.service" DESTINATION lib/systemd/system
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT relay)
  install(FILES "${quillmar_packaging}/quillmar-relay.default" DESTINATION /etc/default RENAME quillmar-relay
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT relay)
  install(PROGRAMS "${quillmar_packaging}/quillmar-relay-admin" DESTINATION sbin COMPONENT relay)
  set(CPACK_DEBIAN_RELAY_PACKAGE_NAME quillmar-relay)
  set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
  # adduser makes the service's user in postinst.
  set(CPACK_DEBIAN_RELAY_PACKAGE_DEPENDS "adduser")
  set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
      "${quillmar_packaging}/relay/conffiles;${quillmar_packaging}/relay/postinst;${quillmar_packaging}/relay/prerm;${quillmar_packaging}/relay/postrm")
  set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_RELAY_DESCRIPTION "connection service and web app for Quillmar
quillmar-relay brings a Quillmar host and a controller together: pairing
rooms, accounts and their grants, saved PCs and loans of TURN servers. It
serves the controller web app as well.
.
The package runs it as a hardened systemd service on port 8443 of every
address, with a development certificate for the local network; its own
certificate and address are set in /etc/default/quillmar-relay.")
endif()

if(NOT quillmar_components)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmar)
set(CPACK_PACKAGE_VENDOR "The Quillmar developers")
set(CPACK_PACKAGE_VERSION "${QUILLMAR_DEB_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QUILLMAR_PACKAGE_MAINTAINER}")
set(CPACK_COMPONENTS_ALL ${quillmar_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE quillmar)
set(CPACK_DEBIAN_PACKAGE_VERSION "${QUILLMAR_DEB_VERSION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# /usr for the programs; DESTDIR lets the one file in /etc/default in.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
