# The service tests' install, staged as for a package: cmake -DBUILD_DIR=... -DSTAGE=...
# -DPREFIX=... -P stage_install.cmake installs the build under STAGE for PREFIX, afresh.
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${STAGE}"
                        "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
