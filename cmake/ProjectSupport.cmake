# Helpers shared by the module folders.
#
# Each subsystem is one static library; a module folder adds its sources to
# its subsystem's library and builds one test program from its *_test.cc
# files:
#
#   add_module(foundation)            # in lib/misc/CMakeLists.txt
#
# Library sources are the folder's *.cc files that are not *_test.cc.

function(add_module subsystem)
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(_sources)
  set(_tests)
  foreach(_f IN LISTS _all)
    if(_f MATCHES "_test\\.cc$")
      list(APPEND _tests "${_f}")
    else()
      list(APPEND _sources "${_f}")
    endif()
  endforeach()
  target_sources(${subsystem} PRIVATE ${_sources})
  target_include_directories(${subsystem} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  if(VDISK_TESTS AND _tests)
    get_filename_component(_module "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
    set(_target "${_module}_test")
    add_executable(${_target} ${_tests})
    target_include_directories(${_target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${_target} PRIVATE ${subsystem} ${ARGN}
                          GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${_target}
                         DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
                         PROPERTIES LABELS ${_module})
  endif()
endfunction()
