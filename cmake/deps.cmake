# Third-party libraries, found once for the whole tree (imported targets are
# global so that every module folder can link them by name).

# tarnel_source_deps(<linux|windows> <variable>): the folder of the libraries
# scripts/source-deps builds from Debian's source packages for that build, in
# a cache outside the clone (the script answers at once when its cache
# already has them all).
function(tarnel_source_deps target var)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/source-deps ${target} OUTPUT_VARIABLE _out
                  RESULT_VARIABLE _rc)
  string(STRIP "${_out}" _out)
  string(REGEX REPLACE ".*\n" "" _dir "${_out}")
  if(NOT _rc EQUAL 0 OR NOT EXISTS ${_dir}/.done)
    message(FATAL_ERROR "scripts/source-deps ${target} failed (${_rc})${ARGN}")
  endif()
  set(${var} ${_dir} PARENT_SCOPE)
endfunction()

# The Windows cross build has no Linux libraries: fmt (header-only) and
# nlohmann-json are reached through a folder of links to their headers alone,
# so that the cross compiler never sees /usr/include, and GoogleTest is built
# from its sources with the cross compiler.
if(WIN32)
  find_package(Threads REQUIRED)
  set(_win_include ${CMAKE_BINARY_DIR}/win-include)
  file(MAKE_DIRECTORY ${_win_include})
  foreach(_h fmt nlohmann boost)
    file(CREATE_LINK /usr/include/${_h} ${_win_include}/${_h} SYMBOLIC)
  endforeach()
  add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_win_include}
                                            INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_win_include})
  # Boost.Asio and Beast are header-only; Asio on Windows needs Winsock.
  add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_win_include}
                                                  INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00"
                                                  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

  # The libraries Debian ships no mingw-w64 build of.
  tarnel_source_deps(windows TARNEL_WINDOWS_DEPS)
  # tarnel_win_lib(<target> <package> <archive> [<libraries it needs>...])
  function(tarnel_win_lib target package archive)
    set(_prefix ${TARNEL_WINDOWS_DEPS}/${package})
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${_prefix}/lib/${archive}
                                               INTERFACE_INCLUDE_DIRECTORIES ${_prefix}/include
                                               INTERFACE_LINK_LIBRARIES "${ARGN}")
  endfunction()
  # libcurl over Schannel: Windows' own TLS and trust store.
  tarnel_win_lib(PkgConfig::CURL curl libcurl.a ws2_32 crypt32 secur32 bcrypt advapi32 normaliz wldap32)
  set_property(TARGET PkgConfig::CURL PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  tarnel_win_lib(PkgConfig::SQLITE sqlite3 libsqlite3.a)
  tarnel_win_lib(PkgConfig::RE2 re2 libre2.a Threads::Threads)
  find_library(_zlib NAMES libz.a REQUIRED)
  tarnel_win_lib(PkgConfig::PNG libpng1.6 libpng16.a ${_zlib})
  tarnel_win_lib(PkgConfig::ZIP libzip libzip.a ${_zlib} bcrypt)
  set_property(TARGET PkgConfig::ZIP PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)
  # The data module's: workbooks through pugixml and expat, PostgreSQL through
  # libpq (TLS over its own static OpenSSL), MySQL and MariaDB through
  # Connector/C (TLS over Schannel).
  tarnel_win_lib(PkgConfig::PUGIXML pugixml libpugixml.a)
  tarnel_win_lib(PkgConfig::EXPAT expat libexpat.a)
  set_property(TARGET PkgConfig::EXPAT PROPERTY INTERFACE_COMPILE_DEFINITIONS XML_STATIC)
  set(_openssl ${TARNEL_WINDOWS_DEPS}/openssl/lib)
  tarnel_win_lib(PkgConfig::PQ postgresql-15 libpq.a ${_openssl}/libssl.a ${_openssl}/libcrypto.a ws2_32 secur32
                 shell32 advapi32 crypt32 gdi32 user32 bcrypt)
  tarnel_win_lib(PkgConfig::MARIADB mariadb mariadb/libmariadbclient.a ws2_32 shlwapi crypt32 secur32 bcrypt advapi32)
  set_property(TARGET PkgConfig::MARIADB PROPERTY INTERFACE_INCLUDE_DIRECTORIES
                                                   ${TARNEL_WINDOWS_DEPS}/mariadb/include/mariadb)
  tarnel_win_lib(PkgConfig::XLSXWRITER libxlsxwriter libxlsxwriter.a ${_zlib})
  # Ed25519 from Debian's own mingw-w64 build of libgcrypt; SHA-256 and
  # random bytes come from the system's BCrypt.
  find_library(_gcrypt NAMES libgcrypt.a REQUIRED)
  find_library(_gpg_error NAMES libgpg-error.a REQUIRED)
  add_library(Gcrypt::Gcrypt STATIC IMPORTED GLOBAL)
  set_target_properties(Gcrypt::Gcrypt PROPERTIES IMPORTED_LOCATION ${_gcrypt}
                                                  INTERFACE_LINK_LIBRARIES "${_gpg_error};ws2_32")
  # ODBC is the system's own.
  add_library(PkgConfig::ODBC INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::ODBC PROPERTIES INTERFACE_LINK_LIBRARIES odbc32)

  # The WebView2 SDK that scripts/setup restores from NuGet: its header for
  # the window's page and the loader DLL that goes beside the program. Without
  # it the window says it cannot show the page; the rest of the desktop (tray,
  # notifications, dialogs) is built all the same.
  set(TARNEL_WEBVIEW2_DIR "" CACHE PATH "The WebView2 SDK's build/native folder (empty: none)")
  set(TARNEL_WEBVIEW2_LOADER "")
  if(TARNEL_WEBVIEW2_DIR AND EXISTS ${TARNEL_WEBVIEW2_DIR}/include/WebView2.h
     AND EXISTS ${TARNEL_WEBVIEW2_DIR}/x64/WebView2Loader.dll)
    # The header names <EventToken.h>, which mingw-w64 spells in lower case.
    set(_wv_compat ${CMAKE_BINARY_DIR}/webview2-compat)
    file(MAKE_DIRECTORY ${_wv_compat})
    # Written only when it differs: a new time stamp at each configure would
    # rebuild and relink the window.
    file(CONFIGURE OUTPUT ${_wv_compat}/EventToken.h CONTENT "#include <eventtoken.h>\n")
    add_library(WebView2::SDK INTERFACE IMPORTED GLOBAL)
    set_target_properties(WebView2::SDK PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
                                                   "${_wv_compat};${TARNEL_WEBVIEW2_DIR}/include")
    set(TARNEL_WEBVIEW2_LOADER ${TARNEL_WEBVIEW2_DIR}/x64/WebView2Loader.dll)
    message(STATUS "WebView2 SDK: ${TARNEL_WEBVIEW2_DIR}")
  else()
    message(STATUS "WebView2 SDK: not found (TARNEL_WEBVIEW2_DIR=${TARNEL_WEBVIEW2_DIR}); the window has no page")
  endif()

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

# libcurl: our own build by default, static, over OpenSSL, HTTP and HTTPS
# alone (scripts/source-deps linux makes it from Debian's source package,
# once per machine, into a cache outside the clone). Debian's libcurl4 also
# brings libssh2, whose set-up at curl_global_init pages in most of libcrypto,
# and OpenLDAP, librtmp, Kerberos, nghttp2 and GnuTLS (which sets itself up
# when loaded): 26 libraries and about 4 MiB in every process of the program,
# for protocols it never speaks. TARNEL_SYSTEM_CURL takes Debian's
# libcurl4-openssl-dev instead, for a machine that cannot fetch sources.
option(TARNEL_SYSTEM_CURL "Link Debian's libcurl rather than the one scripts/source-deps builds" OFF)
if(TARNEL_SYSTEM_CURL)
  tarnel_pkg(CURL libcurl)
else()
  tarnel_source_deps(linux _linux_deps " (-DTARNEL_SYSTEM_CURL=ON builds with Debian's libcurl)")
  find_package(ZLIB REQUIRED)
  add_library(PkgConfig::CURL STATIC IMPORTED GLOBAL)
  set_target_properties(PkgConfig::CURL PROPERTIES IMPORTED_LOCATION ${_linux_deps}/curl/lib/libcurl.a
                                                   INTERFACE_INCLUDE_DIRECTORIES ${_linux_deps}/curl/include
                                                   INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
endif()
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
# SHA-256 and AES-GCM: plain functions with no set-up (OpenSSL's provider and
# its tables are paged in at their first use).
tarnel_pkg(NETTLE nettle)
