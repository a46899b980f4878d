# Run by CPack on its staging tree before the package is made: compresses
# the manual pages as Debian keeps them (gzip -9n, no name or time stamp,
# so the same page gives the same bytes).
find_program(TOLVANE_GZIP gzip)
if(NOT TOLVANE_GZIP)
  message(STATUS "gzip not found: the manual pages are packaged uncompressed")
  return()
endif()
file(GLOB_RECURSE pages LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+$")
foreach(page IN LISTS pages)
  execute_process(COMMAND "${TOLVANE_GZIP}" -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed: ${status}")
  endif()
endforeach()
