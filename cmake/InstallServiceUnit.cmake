# Run by the install: writes tolvane@.service naming the program where this
# install puts it, and installs it beside the timer. The file is written
# apart for each destination, as installs may run side by side.
if(IS_ABSOLUTE "${TOLVANE_BINDIR_REL}")
  set(TOLVANE_BINDIR "${TOLVANE_BINDIR_REL}")
else()
  set(TOLVANE_BINDIR "${CMAKE_INSTALL_PREFIX}/${TOLVANE_BINDIR_REL}")
endif()
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(unit "${TOLVANE_UNIT_DIR}/${destination}/tolvane@.service")
configure_file("${TOLVANE_UNIT_IN}" "${unit}" @ONLY)
file(INSTALL "${unit}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
