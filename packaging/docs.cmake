# Runs at install time (cmake/Packaging.cmake): writes the package's
# changelog and manual pages, gzip -9n as Debian policy wants them, straight
# into the install tree, so packaging leaves nothing behind in the build.
# The date honours SOURCE_DATE_EPOCH, so a rebuild can be reproduced.
set(quillmar_prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(quillmar_doc_dir "${quillmar_prefix}/share/doc/${quillmar_docs_package}")
string(TIMESTAMP QUILLMAR_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(READ "${quillmar_docs_in}/changelog.in" quillmar_changelog)
string(CONFIGURE "${quillmar_changelog}" quillmar_changelog @ONLY)

find_program(quillmar_gzip gzip REQUIRED)
# Directories and files as a package wants them, whatever the umask.
function(quillmar_gzip_into dir name text_or_file)
  file(MAKE_DIRECTORY "${dir}")
  file(CHMOD "${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                              WORLD_READ WORLD_EXECUTE)
  execute_process(COMMAND "${quillmar_gzip}" -9nc "${text_or_file}" OUTPUT_FILE "${dir}/${name}.gz"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip could not compress ${text_or_file}.")
  endif()
  file(CHMOD "${dir}/${name}.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# gzip reads the changelog from a file beside it, removed again.
file(WRITE "${quillmar_doc_dir}.changelog" "${quillmar_changelog}")
quillmar_gzip_into("${quillmar_doc_dir}" changelog "${quillmar_doc_dir}.changelog")
file(REMOVE "${quillmar_doc_dir}.changelog")
foreach(page IN LISTS quillmar_docs_pages)
  string(REGEX MATCH "[0-9]$" section "${page}")
  quillmar_gzip_into("${quillmar_prefix}/share/man/man${section}" "${page}" "${quillmar_docs_in}/man/${page}")
endforeach()
