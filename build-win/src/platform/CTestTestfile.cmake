# CMake generated Testfile for 
# Source directory: /work/wt/win/src/platform
# Build directory: /work/wt/win/build-win/src/platform
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/win/build-win/src/platform/platform_test[1]_include.cmake")
