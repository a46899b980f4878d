# Run by the install: writes tolvane@.service naming the program where this
# install puts it, and installs it beside the timer.
if(IS_ABSOLUTE "${TOLVANE_BINDIR_REL}")
  set(TOLVANE_BINDIR "${TOLVANE_BINDIR_REL}")
else()
  set(TOLVANE_BINDIR "${CMAKE_INSTALL_PREFIX}/${TOLVANE_BINDIR_REL}")
endif()
configure_file("${TOLVANE_UNIT_IN}" "${TOLVANE_UNIT_OUT}" @ONLY)
file(INSTALL "${TOLVANE_UNIT_OUT}" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
