# Run by CPack on its staging tree before the package is made: puts the
# Debian changelog beside the copyright file, compressed as Debian keeps it
# (gzip -9n: no name or time stamp, so the same text gives the same bytes).
find_program(TOLVANE_GZIP gzip)
if(NOT TOLVANE_GZIP)
  message(FATAL_ERROR "gzip not found: a Debian package needs its changelog compressed")
endif()
set(doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
execute_process(COMMAND "${TOLVANE_GZIP}" -9nc "${CPACK_TOLVANE_CHANGELOG}"
                OUTPUT_FILE "${doc}/changelog.Debian.gz" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${CPACK_TOLVANE_CHANGELOG} failed: ${status}")
endif()
