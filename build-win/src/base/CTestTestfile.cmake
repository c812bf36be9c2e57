# CMake generated Testfile for 
# Source directory: /work/wt/win/src/base
# Build directory: /work/wt/win/build-win/src/base
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt/win/build-win/src/base/base_test[1]_include.cmake")
