# Third-party libraries, found once for the whole tree (imported targets are
# global so that every module folder can link them by name).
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
tarnel_pkg(SQLITE sqlite3)
tarnel_pkg(RE2 re2)
tarnel_pkg(ICU icu-uc icu-i18n)
tarnel_pkg(PQ libpq)
tarnel_pkg(MARIADB libmariadb)
tarnel_pkg(ODBC odbc)
tarnel_pkg(ZIP libzip)
tarnel_pkg(PUGIXML pugixml)
tarnel_pkg(XLSXWRITER xlsxwriter)
find_package(Boost 1.74 REQUIRED)
tarnel_pkg(SECRET libsecret-1)
