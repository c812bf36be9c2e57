# CMake generated Testfile for 
# Source directory: /work/wt/win/src
# Build directory: /work/wt/win/build-win/src
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("base")
subdirs("testing")
subdirs("version")
subdirs("platform")
subdirs("protocol")
subdirs("config")
subdirs("identity")
subdirs("spool")
subdirs("checks")
subdirs("gatewayinfo")
subdirs("telemetry")
subdirs("app")
subdirs("cli")
