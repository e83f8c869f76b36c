# Third-party libraries, found once for the whole tree (imported targets are
# global so that every module folder can link them by name).

# The Windows cross build has no Linux libraries: fmt (header-only) and
# nlohmann-json are reached through a folder of links to their headers alone,
# so that the cross compiler never sees /usr/include, and GoogleTest is built
# from its sources with the cross compiler.
if(WIN32)
  find_package(Threads REQUIRED)
  set(_win_include ${CMAKE_BINARY_DIR}/win-include)
  file(MAKE_DIRECTORY ${_win_include})
  foreach(_h fmt nlohmann)
    file(CREATE_LINK /usr/include/${_h} ${_win_include}/${_h} SYMBOLIC)
  endforeach()
  add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_win_include}
                                            INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_win_include})
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(_g gtest gtest_main gmock gmock_main)
    target_compile_options(${_g} PRIVATE -w)
  endforeach()
  return()
endif()
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)

# tarnel_pkg(<NAME> <pkg-config module>...) -> PkgConfig::<NAME>
macro(tarnel_pkg name)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
endmacro()

tarnel_pkg(CURL libcurl)
tarnel_pkg(CARES libcares)
tarnel_pkg(SQLITE sqlite3)
tarnel_pkg(RE2 re2)
tarnel_pkg(ICU icu-uc icu-i18n)
tarnel_pkg(PQ libpq)
tarnel_pkg(MARIADB libmariadb)
tarnel_pkg(ODBC odbc)
tarnel_pkg(ZIP libzip)
tarnel_pkg(PUGIXML pugixml)
tarnel_pkg(EXPAT expat)
tarnel_pkg(XLSXWRITER xlsxwriter)
find_package(Boost 1.74 REQUIRED)
tarnel_pkg(SECRET libsecret-1)
tarnel_pkg(PNG libpng)
