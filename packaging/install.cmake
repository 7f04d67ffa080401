# What `cmake --install` lays out, and the Debian package built from it
# (`cpack -G DEB`):
#   sbin/tavrix                         the daemon
#   share/man/man8/tavrix.8.gz          its manual
#   share/doc/tavrix/                   README and examples/*.cfg
#   lib/systemd/system/tavrix.service   the unit (foreground mode)
#   /etc/tavrix/tavrix.cfg              a sample configuration, root-only
#                                       (<prefix>/etc/tavrix when the prefix is not /usr)
include(GNUInstallDirs)

install(TARGETS tavrix RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# Debian keeps manuals compressed; -n leaves the time out, so that two
# builds of one source give the same file.
set(TAVRIX_MAN_GZ ${CMAKE_BINARY_DIR}/tavrix.8.gz)
add_custom_command(OUTPUT ${TAVRIX_MAN_GZ}
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/doc/tavrix.8 > ${TAVRIX_MAN_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/doc/tavrix.8
  VERBATIM)
add_custom_target(tavrix_manual ALL DEPENDS ${TAVRIX_MAN_GZ})
install(FILES ${TAVRIX_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

file(GLOB TAVRIX_EXAMPLES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.cfg)
install(FILES ${TAVRIX_EXAMPLES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit names the installed paths, and CPack installs with another prefix
# (/usr) than a plain `cmake --install` (/usr/local): both are worked out at
# install time. An existing configuration is never overwritten.
install(CODE "
  set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(_prefix STREQUAL \"/usr\")
    set(_etc \"/etc/tavrix\")
  else()
    set(_etc \"\${_prefix}/etc/tavrix\")
  endif()
  set(TAVRIX_SBIN \"\${_prefix}/${CMAKE_INSTALL_SBINDIR}\")
  set(TAVRIX_CFG \"\${_etc}/tavrix.cfg\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/tavrix.service.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/tavrix.service\" @ONLY)
  file(INSTALL \"${CMAKE_BINARY_DIR}/packaging/tavrix.service\"
       DESTINATION \"\${_prefix}/lib/systemd/system\")
  if(NOT EXISTS \"\$ENV{DESTDIR}\${TAVRIX_CFG}\")
    file(INSTALL \"${CMAKE_SOURCE_DIR}/packaging/tavrix.cfg\" DESTINATION \"\${_etc}\"
         PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrix)
set(CPACK_PACKAGE_VENDOR tavrix)
set(CPACK_PACKAGE_CONTACT "tavrix maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "headless daemon that republishes live and recorded media")
set(CPACK_PACKAGE_DESCRIPTION "tavrix takes audio and video from media files, RTSP, RTMP, SRT or HTTP-MJPEG
streams, V4L2 cameras or the X11 screen, and publishes them to RTMP, RTSP or
SRT servers, transcoding only where its settings demand it and restarting
after any failure. It runs unattended as a systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library packages come from what the binary links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
