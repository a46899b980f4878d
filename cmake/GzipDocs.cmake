# Run by CPack on its staging tree before the package is made: compresses
# the documents larger than 4 KiB, as Debian keeps them (gzip -9n, no name
# or time stamp), all but the copyright file, which stays plain.
find_program(TOLVANE_GZIP gzip)
if(NOT TOLVANE_GZIP)
  message(FATAL_ERROR "gzip not found: a Debian package needs its larger documents compressed")
endif()
set(doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(GLOB_RECURSE files LIST_DIRECTORIES false "${doc}/*")
foreach(file IN LISTS files)
  file(SIZE "${file}" size)
  if(size GREATER 4096 AND NOT file STREQUAL "${doc}/copyright" AND NOT file MATCHES "\\.gz$")
    execute_process(COMMAND "${TOLVANE_GZIP}" -9nf "${file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip ${file} failed: ${status}")
    endif()
  endif()
endforeach()
