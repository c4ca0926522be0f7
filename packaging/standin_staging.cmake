# Run by CPack between staging and packing: the stand-in's files live outside
# the packages' common prefix, so its staging tree holds only an empty
# /opt/pass-gateway, which would make that folder the stand-in's too.
set(pg_empty_prefix ${CPACK_TEMPORARY_DIRECTORY}/standin${CPACK_PACKAGING_INSTALL_PREFIX})
if(IS_DIRECTORY ${pg_empty_prefix})
  file(GLOB pg_prefix_entries ${pg_empty_prefix}/*)
  if(NOT pg_prefix_entries)
    file(REMOVE_RECURSE ${pg_empty_prefix})
  endif()
endif()
