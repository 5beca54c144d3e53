# cmake -DVASH_BUILD=<build tree> -DVASH_DEK=<archive name> -P dek.cmake
#
# Installs the build into <build tree>/dek-stage (stripped of debugging symbols), zips its vash
# folder into <build tree>/<name> and writes <name>.sha256 beside it (sha256sum's format, so
# `sha256sum -c` checks it).
foreach(v VASH_BUILD VASH_DEK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "dek.cmake: ${v} is not set")
  endif()
endforeach()
set(stage ${VASH_BUILD}/dek-stage)
set(archive ${VASH_BUILD}/${VASH_DEK})
file(REMOVE_RECURSE ${stage})
file(REMOVE ${archive} ${archive}.sha256)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${VASH_BUILD} --prefix ${stage} --strip
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dek.cmake: installing ${VASH_BUILD} into ${stage} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${archive} --format=zip vash
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dek.cmake: zipping ${stage}/vash failed")
endif()
file(SHA256 ${archive} sum)
file(WRITE ${archive}.sha256 "${sum}  ${VASH_DEK}\n")
message(STATUS "vash: ${archive}")
