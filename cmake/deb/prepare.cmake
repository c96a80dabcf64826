# SPDX-License-Identifier: GPL-3.0-or-later
# Runs in the package's staging tree before cpack archives it, to give the
# files the form Debian ships them in: the binary stripped of the sections
# nothing reads at run time, manual pages, the documentation over 4 kB and the changelog
# gzip-compressed (highest level, no time stamp), and lintian's override file.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "package: '${ARGN}' failed")
  endif()
endfunction()

run("${CPACK_KV_STRIP}" --remove-section=.comment --remove-section=.note --strip-unneeded "${root}/bin/kvbench")

file(GLOB_RECURSE pages "${root}/share/man/man*/*.[1-9]")
foreach(page IN LISTS pages)
  run(gzip -9nf "${page}")
endforeach()
# Documentation over 4 kB is compressed too; the copyright file never is.
file(GLOB_RECURSE docs "${root}/share/doc/${CPACK_PACKAGE_NAME}/*.md")
foreach(page IN LISTS docs)
  file(SIZE "${page}" size)
  if(size GREATER 4096)
    run(gzip -9nf "${page}")
  endif()
endforeach()

# The one tag lintian is told to pass over, and why (only the package has it:
# it is about the package, not the installed program).
file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
file(COPY_FILE "${CPACK_KV_LINTIAN_OVERRIDES}" "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}")

# A native package carries its changelog; this one has one entry, the version
# it was built at. The date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog "${root}/share/doc/${CPACK_PACKAGE_NAME}/changelog")
file(WRITE "${changelog}" "\
${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Built from the kvbench sources at version ${CPACK_PACKAGE_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
run(gzip -9nf "${changelog}")
