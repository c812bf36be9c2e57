# CMake generated Testfile for 
# Source directory: /work/wt/win/src/cli
# Build directory: /work/wt/win/build-win/src/cli
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/win/build-win/src/cli/cli_test[1]_include.cmake")
