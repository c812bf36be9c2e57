# CMake generated Testfile for 
# Source directory: /work/wt/win/src/version
# Build directory: /work/wt/win/build-win/src/version
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
