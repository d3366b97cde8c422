# Installs the build into a fresh prefix for the consumer build.
file(REMOVE_RECURSE ${PREFIX} ${CONSUMER_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                COMMAND_ERROR_IS_FATAL ANY)
