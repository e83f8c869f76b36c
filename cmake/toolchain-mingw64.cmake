# Cross build for 64-bit Windows with mingw-w64, run under wine.
#
# The -posix variant of the compiler is the one whose libstdc++ has
# std::thread and std::jthread; the default -win32 variant has neither.
# Programs are linked statically so that they need no libstdc++ or
# winpthread DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# Only the cross compiler's own sysroot is searched: the Linux headers and
# libraries under /usr must never reach this build.
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Beast's and GoogleTest's units outgrow the COFF object's 32768 sections.
# (Their names outgrow its string table too, without optimisation or with
# debug information: the windows preset builds at -Og without -g.)
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
# In C++23 mingw's <typeinfo> defines type_info::operator== inline while the
# static libstdc++ still exports it (GCC bug 110572); both are the same code.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
# The system libraries the Windows sides call into: the registry and
# security (advapi32), DPAPI (crypt32), message boxes (user32), the shell.
# CMake's Windows platform files set the _INIT lists after this file, so the
# whole list is given here (with their own kernel32, gdi32 and the others).
set(_win_libs "-lcrypt32 -lbcrypt -ladvapi32 -luser32 -lshell32 -lole32 -loleaut32 -luuid -lkernel32 -lgdi32 -lwinspool -lcomdlg32")
set(CMAKE_CXX_STANDARD_LIBRARIES "${_win_libs}" CACHE STRING "Libraries linked into every C++ program" FORCE)
set(CMAKE_C_STANDARD_LIBRARIES "${_win_libs}" CACHE STRING "Libraries linked into every C program" FORCE)

# Test programs (and the test discovery after each link) run through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
