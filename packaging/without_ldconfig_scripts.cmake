# Run by CPack once the Debian package is made. CPack gives every package with
# a shared object under /usr/lib a postinst and a postrm that call ldconfig;
# ours is the web view's extension in the private folder /usr/lib/velmora,
# which the dynamic linker never searches, so the calls do nothing but earn
# lintian's maintscript-calls-ldconfig. The package is rebuilt without them,
# its files, modes and control fields as they were.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    if(NOT EXISTS "${tree}/DEBIAN/${script}")
      continue()
    endif()
    # Only CPack's own scripts go, nothing but ldconfig in the shell's
    # boilerplate: one of our own would stay.
    file(READ "${tree}/DEBIAN/${script}" text)
    string(REGEX REPLACE "#[^\n]*|set -e|ldconfig|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|fi|[ \t\r\n]"
           "" rest "${text}")
    if(rest STREQUAL "")
      file(REMOVE "${tree}/DEBIAN/${script}")
    endif()
  endforeach()
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build "${tree}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
