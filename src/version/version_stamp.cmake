# Writes OUTPUT from TEMPLATE (run with cmake -P at every build). The commit is that of
# SOURCE_DIR's checkout now; the date is the time the file is written, or SOURCE_DATE_EPOCH
# when set, for reproducible builds. When OUTPUT already holds this commit with these
# settings it is left untouched, so a build with nothing new recompiles and relinks nothing.
#
# Inputs (-D): SOURCE_DIR, TEMPLATE, OUTPUT, GIT_EXECUTABLE (may be empty), and the
# template's other values: CORVANE_VERSION, CORVANE_OS, CORVANE_ARCH, CORVANE_TOOLCHAIN,
# CORVANE_DEFAULT_SERVER_URL.
cmake_minimum_required(VERSION 3.25)

set(CORVANE_COMMIT "unknown")
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _git_result ERROR_QUIET)
  if(_git_result EQUAL 0 AND _commit MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_commit}" 0 7 CORVANE_COMMIT)
  endif()
endif()

file(READ ${TEMPLATE} _template)
# Everything but the date decides whether the file is out of date.
set(CORVANE_BUILD_DATE "")
string(CONFIGURE "${_template}" _key @ONLY)
set(_key_file ${OUTPUT}.key)
if(EXISTS ${OUTPUT} AND EXISTS ${_key_file})
  file(READ ${_key_file} _old_key)
  if(_old_key STREQUAL _key)
    return()
  endif()
endif()

string(TIMESTAMP CORVANE_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
string(CONFIGURE "${_template}" _content @ONLY)
file(WRITE ${OUTPUT} "${_content}")
# Written last: an interrupted run leaves an old key, and the next build writes again.
file(WRITE ${_key_file} "${_key}")
