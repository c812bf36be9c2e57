# CMake generated Testfile for 
# Source directory: /work/wt/win/tests/e2e
# Build directory: /work/wt/win/build-win/tests/e2e
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
