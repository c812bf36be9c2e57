# CMake generated Testfile for 
# Source directory: /work/wt/win/tools
# Build directory: /work/wt/win/build-win/tools
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[gen_oui_table_test]=] "wine" "/root/.pyenv/shims/python3" "/work/wt/win/tools/gen_oui_table_test.py")
set_tests_properties([=[gen_oui_table_test]=] PROPERTIES  LABELS "tools" _BACKTRACE_TRIPLES "/work/wt/win/tools/CMakeLists.txt;4;add_test;/work/wt/win/tools/CMakeLists.txt;0;")
