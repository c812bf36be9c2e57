# CMake generated Testfile for 
# Source directory: /work/wt/win/src/app
# Build directory: /work/wt/win/build-win/src/app
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
