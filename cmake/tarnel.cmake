# tarnel_module(NAME <name> [DEPS <modules>...] [LIBS <libraries>...] [TEST_LIBS <libraries>...])
#
# Makes the static library tarnel_<name> from every .cpp in the calling folder
# (but *_test.cpp and the other platform's *_windows.cpp / *_linux.cpp), and the
# test binary tarnel_<name>_test from the *_test.cpp files, discovered by CTest.
# DEPS are other modules by short name: a dependency that is not declared does
# not link, so the module graph stays written down here.
# Tests: *_linux_test.cpp are left out of the Windows build and *_windows_test.cpp
# out of the others; on Windows, x_windows_test.cpp takes the place of x_test.cpp.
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
    # A test that needs a peer of Linux's own (the Tarnel and Pusher stubs,
    # CUPS) or a library the Windows build lacks runs on Linux alone.
    foreach(_l IN LISTS M_TEST_LIBS)
      if(_l MATCHES "^tarnel_(stub|pusher|testpeers)$|^cups$" OR (_l MATCHES "^[A-Za-z0-9_]+::[A-Za-z0-9_]+$" AND NOT TARGET ${_l}))
        set(_tests)
      endif()
    endforeach()
  endif()
  set(_t tarnel_${M_NAME})
  if(_src)
    add_library(${_t} STATIC ${_src})
    target_include_directories(${_t} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${_t} PUBLIC ${_deps} ${M_LIBS})
  else()
    add_library(${_t} INTERFACE)
    target_include_directories(${_t} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${_t} INTERFACE ${_deps} ${M_LIBS})
  endif()
  if(_tests AND NOT TARNEL_NO_TESTS)
    add_executable(${_t}_test ${_tests})
    target_link_libraries(${_t}_test PRIVATE ${_t} ${M_TEST_LIBS} GTest::gmock GTest::gtest_main)
    if(WIN32)
      target_compile_options(${_t}_test PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/windows/posix.hpp)
    endif()
    target_compile_definitions(${_t}_test PRIVATE TARNEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                  TARNEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${_t}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Units that are almost all Boost.Beast: UndefinedBehaviorSanitizer costs
# them another third of their compile time, so NO_UBSAN leaves it out
# (AddressSanitizer stays). Paths relative to the calling folder; a release
# build is not affected.
function(tarnel_heavy_units)
  cmake_parse_arguments(H "NO_UBSAN" "" "" ${ARGN})
  if(H_NO_UBSAN AND TARNEL_SANITIZE)
    set_source_files_properties(${H_UNPARSED_ARGUMENTS} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                                PROPERTIES COMPILE_OPTIONS "-fno-sanitize=undefined")
  endif()
endfunction()

include(GoogleTest)

