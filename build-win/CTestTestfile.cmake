# CMake generated Testfile for 
# Source directory: /work/wt/win
# Build directory: /work/wt/win/build-win
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("src")
subdirs("tests/e2e")
subdirs("tools")
