# tarnel_module(NAME <name> [DEPS <modules>...] [LIBS <libraries>...] [TEST_LIBS <libraries>...])
#
# Makes the static library tarnel_<name> from every .cpp in the calling folder
# (but *_test.cpp and the other platform's *_windows.cpp / *_linux.cpp), and the
# test binary tarnel_<name>_test from the *_test.cpp files, discovered by CTest.
# DEPS are other modules by short name: a dependency that is not declared does
# not link, so the module graph stays written down here.
# Tests: *_linux_test.cpp are left out of the Windows build and *_windows_test.cpp
# out of the others; on Windows, x_windows_test.cpp takes the place of x_test.cpp.
#
# On Windows a test file is also left out when it needs what runs on Linux
# alone (tarnel_linux_only_test below reads the file): in its place CTest gets
# one entry, <module>.<file>, that reports Skipped with the reason. The other
# test files build into the module's Windows test binary, linked without the
# Linux-only test libraries (the stand-ins, CUPS, and named targets the Windows
# build does not have).
function(tarnel_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_src)
  set(_tests)
  foreach(_f IN LISTS _all)
    get_filename_component(_n ${_f} NAME)
    if(_n MATCHES "_test\\.cpp$")
      # A seam's Windows test takes the place of its POSIX one there.
      string(REGEX REPLACE "_test\\.cpp$" "_windows_test.cpp" _win_test ${_f})
      if(WIN32 AND (_n MATCHES "_(linux|posix)_test\\.cpp$" OR EXISTS ${_win_test}))
      elseif(NOT WIN32 AND _n MATCHES "_windows_test\\.cpp$")
      else()
        list(APPEND _tests ${_f})
      endif()
    elseif(WIN32 AND _n MATCHES "_(linux|posix)\\.cpp$")
    elseif(NOT WIN32 AND _n MATCHES "_windows\\.cpp$")
    else()
      list(APPEND _src ${_f})
    endif()
  endforeach()
  set(_deps)
  foreach(_d IN LISTS M_DEPS)
    list(APPEND _deps tarnel_${_d})
  endforeach()
  # The Windows build has only some modules and the header-only libraries:
  # what it lacks is what the module's POSIX side alone uses.
  if(WIN32)
    set(_have)
    foreach(_d IN LISTS _deps)
      string(REGEX REPLACE "^tarnel_" "" _short ${_d})
      if(NOT TARNEL_MODULES OR _short IN_LIST TARNEL_MODULES)
        list(APPEND _have ${_d})
      endif()
    endforeach()
    set(_deps ${_have})
    set(_have)
    # Named targets (X::Y) the Windows build does not have are left out;
    # plain system libraries and generator expressions pass.
    foreach(_l IN LISTS M_LIBS)
      if(TARGET ${_l} OR NOT _l MATCHES "^[A-Za-z0-9_]+::[A-Za-z0-9_]+$")
        list(APPEND _have ${_l})
      endif()
    endforeach()
    set(M_LIBS ${_have})
    set(_have)
    foreach(_l IN LISTS M_TEST_LIBS)
      if(NOT (_l MATCHES "^tarnel_(stub|pusher|testpeers)$|^cups$"
              OR (_l MATCHES "^[A-Za-z0-9_]+::[A-Za-z0-9_]+$" AND NOT TARGET ${_l})))
        list(APPEND _have ${_l})
      endif()
    endforeach()
    set(M_TEST_LIBS ${_have})
    set(_have)
    foreach(_f IN LISTS _tests)
      tarnel_linux_only_test(${_f} _why)
      if(_why)
        get_filename_component(_stem ${_f} NAME_WE)
        tarnel_skipped_test(${M_NAME}.${_stem} "${_why}")
      else()
        list(APPEND _have ${_f})
      endif()
    endforeach()
    set(_tests ${_have})
  endif()
  set(_t tarnel_${M_NAME})
  if(_src)
    add_library(${_t} STATIC ${_src})
    tarnel_unity(${_t})
    target_include_directories(${_t} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${_t} PUBLIC ${_deps} ${M_LIBS})
  else()
    add_library(${_t} INTERFACE)
    target_include_directories(${_t} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${_t} INTERFACE ${_deps} ${M_LIBS})
  endif()
  if(_tests AND NOT TARNEL_NO_TESTS)
    add_executable(${_t}_test ${_tests})
    tarnel_unity(${_t}_test)
    tarnel_test_code(${_t}_test)
    target_link_libraries(${_t}_test PRIVATE ${_t} ${M_TEST_LIBS} GTest::gmock GTest::gtest_main)
    if(WIN32)
      target_compile_options(${_t}_test PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/windows/posix.hpp)
    endif()
    target_compile_definitions(${_t}_test PRIVATE TARNEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                  TARNEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # Under Wine a test process that has passed now and then never exits:
    # there it is stopped sooner, and scripts/test-windows runs it once more.
    # On a loaded 2-core machine a test may take minutes: its own bounds
    # on the states it waits for decide, not CTest's.
    set(_timeout 1200)
    if(WIN32)
      set(_timeout 120)
    endif()
    gtest_discover_tests(${_t}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout})
  endif()
endfunction()

# tarnel_unity(<target>...): the targets' files compiled TARNEL_UNITY to a
# unit, when it is set.
function(tarnel_unity)
  if(TARNEL_UNITY)
    set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNEL_UNITY})
  endif()
endfunction()

# tarnel_test_code(<target>...): tests, stand-ins and benchmarks are built
# without UndefinedBehaviorSanitizer (AddressSanitizer stays): it costs their
# units two fifths of their compile time, while the code they exercise keeps
# it. AddressSanitizer's use-after-scope checks are left out of them too: a
# poison and an unpoison around every local of every test body, a seventh of
# their compile time, to find faults in the tests' own locals; the code under
# test keeps them. tarnel_test_code_folder() does the same for every target of
# a folder.
#
# TARNEL_TEST_CODE_OPTIONS are added to the tests' and stand-ins' own units
# (not the benchmarks', which measure optimized code): the release preset
# builds them at -O0, as what its tests prove is of the code under test,
# which keeps the build's optimization; at -O2 their units took twice the time.
# The ci and tsan presets build them without line tables (-g0), a seventh of
# their compile time: a failed check names its own file and line, and a
# sanitizer's report still has the test's function names and the lines of the
# code under test. The tsan preset builds them at -O0 too, as release does:
# the agent's test unit took a quarter less time, and ThreadSanitizer
# instruments their accesses at any level.
set(TARNEL_TEST_CODE_OPTIONS "" CACHE STRING "Compile options of the tests' and stand-ins' own units")
function(tarnel_test_code)
  foreach(_t IN LISTS ARGN)
    if(TARNEL_SANITIZE)
      target_compile_options(${_t} PRIVATE -fno-sanitize=undefined -fno-sanitize-address-use-after-scope)
    endif()
    target_compile_options(${_t} PRIVATE ${TARNEL_TEST_CODE_OPTIONS})
  endforeach()
endfunction()
macro(tarnel_test_code_folder)
  if(TARNEL_SANITIZE)
    add_compile_options(-fno-sanitize=undefined -fno-sanitize-address-use-after-scope)
  endif()
  if(NOT CMAKE_CURRENT_SOURCE_DIR STREQUAL "${CMAKE_SOURCE_DIR}/bench")
    add_compile_options(${TARNEL_TEST_CODE_OPTIONS})
  endif()
endmacro()

# tarnel_linux_only_test(<file> <out>): sets <out> to why the test file runs
# on Linux alone, or to nothing. It reads the file's text, and through its
# quoted #include lines the test helper headers of this repository (those
# whose name has "test" in it) it includes, and looks for:
# - a quoted text naming tests/support/tarnel/, pusher/, peers/ or pwsh/
#   (their headers, or the stand-in PowerShell's path): those stand-ins
#   are built or run on Linux only;
# - in a file that never names _WIN32 (one that does was written for both
#   and picks its headers itself): #include <cups/...> or <openssl/...>,
#   libraries the Windows build lacks, or a POSIX header that mingw does not
#   have (sockets, fork and wait, spawn, poll, namespaces, extended
#   attributes, users).
# The first match found gives the reason.
function(tarnel_linux_only_test file out)
  set(_posix_only "arpa/inet\\.h|sys/socket\\.h|netinet/in\\.h|sys/un\\.h|poll\\.h|sys/wait\\.h|spawn\\.h|sched\\.h|sys/xattr\\.h|pwd\\.h|grp\\.h")
  set(_seen ${file})
  set(_todo ${file})
  set(_why "")
  while(_todo AND NOT _why)
    list(POP_FRONT _todo _f)
    file(READ ${_f} _text)
    if(_text MATCHES "\"[^\"\n]*tests/support/tarnel/")
      set(_why "needs the stand-in Tarnel (tests/support/tarnel), built for Linux only")
    elseif(_text MATCHES "\"[^\"\n]*tests/support/pusher/")
      set(_why "needs the stand-in Pusher server (tests/support/pusher), built for Linux only")
    elseif(_text MATCHES "\"[^\"\n]*tests/support/peers/")
      set(_why "needs the Linux test peers (tests/support/peers: network namespaces, process groups, ippeveprinter)")
    elseif(_text MATCHES "\"[^\"\n]*tests/support/pwsh/")
      set(_why "needs PowerShell 7 with the stand-in Windows cmdlets (tests/support/pwsh), run on Linux only")
    elseif(NOT _text MATCHES "_WIN32" AND _text MATCHES "#[ \t]*include[ \t]*<cups/")
      set(_why "needs CUPS, which the Windows build lacks")
    elseif(NOT _text MATCHES "_WIN32" AND _text MATCHES "#[ \t]*include[ \t]*<openssl/")
      set(_why "needs OpenSSL, which the Windows build lacks (it has BCrypt and libgcrypt)")
    elseif(NOT _text MATCHES "_WIN32" AND _text MATCHES "#[ \t]*include[ \t]*<(${_posix_only})>")
      set(_why "uses POSIX sockets, processes or attributes that Windows lacks (<${CMAKE_MATCH_1}>)")
    else()
      string(REGEX MATCHALL "#[ \t]*include[ \t]*\"[^\"\n]*test[^\"\n/]*\\.hpp\"" _incs "${_text}")
      foreach(_i IN LISTS _incs)
        string(REGEX REPLACE ".*\"([^\"]*)\"" "\\1" _h "${_i}")
        set(_h ${CMAKE_SOURCE_DIR}/${_h})
        if(EXISTS ${_h} AND NOT _h IN_LIST _seen)
          list(APPEND _seen ${_h})
          list(APPEND _todo ${_h})
        endif()
      endforeach()
    endif()
  endwhile()
  set(${out} "${_why}" PARENT_SCOPE)
endfunction()

# A CTest entry that only reports Skipped with its reason (in its output,
# and in skipped-tests.txt of the build folder, which scripts/test-windows
# prints).
function(tarnel_skipped_test name why)
  if(TARNEL_NO_TESTS)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped on this platform: ${why}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^skipped on this platform: ")
  file(APPEND ${CMAKE_BINARY_DIR}/skipped-tests.txt "${name}: ${why}\n")
endfunction()

# Units that are almost all Boost.Beast: UndefinedBehaviorSanitizer costs
# them another third of their compile time, so NO_UBSAN leaves it out
# (AddressSanitizer stays). Paths relative to the calling folder; a release
# build is not affected.
function(tarnel_heavy_units)
  cmake_parse_arguments(H "NO_UBSAN" "" "" ${ARGN})
  # They were split to compile apart: a unity build leaves them so.
  set_source_files_properties(${H_UNPARSED_ARGUMENTS} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  if(H_NO_UBSAN AND TARNEL_SANITIZE)
    set_source_files_properties(${H_UNPARSED_ARGUMENTS} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                                PROPERTIES COMPILE_OPTIONS "-fno-sanitize=undefined")
  endif()
endfunction()

include(GoogleTest)
# Written afresh by every configure (tarnel_skipped_test appends).
if(WIN32)
  file(WRITE ${CMAKE_BINARY_DIR}/skipped-tests.txt "")
endif()

