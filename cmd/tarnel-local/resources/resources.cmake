# The Windows resources of tarnel-local. The icon is drawn by the program's
# own code at build time (tarnel-make-icon, run under wine like the tests),
# so no picture is kept in the repository.
enable_language(RC)

add_executable(tarnel-make-icon ${CMAKE_CURRENT_LIST_DIR}/make_icon.cpp)
target_link_libraries(tarnel-make-icon PRIVATE tarnel_ui)
set(_res ${CMAKE_CURRENT_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${_res})
set(TARNEL_ICO ${_res}/tarnel-local.ico)
add_custom_command(OUTPUT ${TARNEL_ICO}
                   COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:tarnel-make-icon>
                   WORKING_DIRECTORY ${_res}
                   DEPENDS tarnel-make-icon
                   COMMENT "Drawing the program's icon")

string(REPLACE "." "," TARNEL_VERSION_COMMAS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(TARNEL_VERSION4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(TARNEL_MANIFEST ${_res}/tarnel-local.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnel-local.manifest.in ${TARNEL_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnel-local.rc.in ${_res}/tarnel-local.rc @ONLY)
set_source_files_properties(${_res}/tarnel-local.rc PROPERTIES OBJECT_DEPENDS "${TARNEL_ICO};${TARNEL_MANIFEST}")
target_sources(tarnel-local PRIVATE ${_res}/tarnel-local.rc)
set_target_properties(tarnel-local PROPERTIES WIN32_EXECUTABLE ON)

# What the built program carries, read back from it under wine.
if(NOT TARNEL_NO_TESTS)
  add_executable(tarnel_resources_test ${CMAKE_CURRENT_LIST_DIR}/resources_windows_test.cpp)
  target_include_directories(tarnel_resources_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(tarnel_resources_test PRIVATE tarnel_base GTest::gtest_main -lversion)
  target_compile_definitions(tarnel_resources_test PRIVATE TARNEL_LOCAL_EXE="Z:$<TARGET_FILE:tarnel-local>"
                                                           TARNEL_VERSION="${PROJECT_VERSION}")
  add_dependencies(tarnel_resources_test tarnel-local)
  gtest_discover_tests(tarnel_resources_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()
