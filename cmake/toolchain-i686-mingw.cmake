# Cross build of the 32-bit Windows library with MinGW-w64.
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

# Delphi and older Visual C++ hosts call with the stack aligned to 4 bytes
# only: no function built here may assume more at its entry (GCC realigns
# the stack in a function that needs more).
set(CMAKE_C_FLAGS_INIT "-mincoming-stack-boundary=2")
set(CMAKE_CXX_FLAGS_INIT "-mincoming-stack-boundary=2")
