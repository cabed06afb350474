# Builds one target of an existing build tree and checks the outcome: with
# EXPECT=success the build must succeed; with EXPECT=failure it must fail
# with a compiler message that matches ERROR_REGEX, so that a failure for any
# other reason (a missing header, a broken flag) does not count.
#
#   -DBUILD_DIR=<dir> -DTARGET=<name> [-DCONFIG=<config>]
#   -DEXPECT=success|failure [-DERROR_REGEX=<regex>]

cmake_minimum_required(VERSION 3.20)

set(config_args "")
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET} ${config_args}
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
  RESULT_VARIABLE status)

if(EXPECT STREQUAL "success")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TARGET} should build but failed (${status}):\n${output}")
  endif()
elseif(EXPECT STREQUAL "failure")
  if(status EQUAL 0)
    message(FATAL_ERROR "${TARGET} should fail to build but built:\n${output}")
  endif()
  if(NOT output MATCHES "${ERROR_REGEX}")
    message(FATAL_ERROR "${TARGET} failed to build, but not with a message "
                        "matching '${ERROR_REGEX}':\n${output}")
  endif()
else()
  message(FATAL_ERROR "unknown EXPECT '${EXPECT}'")
endif()
