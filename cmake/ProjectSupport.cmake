# Helpers shared by the module folders.
#
# Each subsystem above the foundation is one static library; a module folder
# adds its sources to its subsystem's library and builds one test program
# from its *_test.cc files:
#
#   add_module(cryptolib)             # in lib/crypto/CMakeLists.txt
#
# Library sources are the folder's *.cc files that are not *_test.cc.

# Splits the folder's *.cc files (or, with more arguments, those files of
# it) into library sources and test sources.
function(_module_sources out_sources out_tests)
  if(ARGN)
    list(TRANSFORM ARGN PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE _all)
  else()
    file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  endif()
  set(_sources)
  set(_tests)
  foreach(_f IN LISTS _all)
    if(_f MATCHES "_test\\.cc$")
      list(APPEND _tests "${_f}")
    else()
      list(APPEND _sources "${_f}")
    endif()
  endforeach()
  set(${out_sources} ${_sources} PARENT_SCOPE)
  set(${out_tests} ${_tests} PARENT_SCOPE)
endfunction()

# The folder's test program, <folder>_test, from `tests`, linking the
# libraries after it.
function(_module_test_program tests)
  if(NOT VDISK_TESTS OR NOT tests)
    return()
  endif()
  get_filename_component(_module "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(_target "${_module}_test")
  add_executable(${_target} ${tests})
  target_include_directories(${_target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${_target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${_target}
                       DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
                       PROPERTIES LABELS ${_module})
endfunction()

function(add_module subsystem)
  _module_sources(_sources _tests)
  target_sources(${subsystem} PRIVATE ${_sources})
  target_include_directories(${subsystem} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  _module_test_program("${_tests}" ${subsystem} ${ARGN})
endfunction()

# The foundation library stands in layers: each foundation folder is a
# static library of its own, foundation_<folder>, that links only the
# folders below it:
#
#   add_foundation_module(DEPENDS foundation_log foundation_misc
#                         TEST_LIBS hostTestSupport)
#
# DEPENDS names the foundation libraries the folder's code calls, each of
# them below it, that is added before it (lib/CMakeLists.txt adds the
# folders bottom-up; naming a later one stops the configuration, so that no
# circle can be declared). The folder's test program links the whole
# foundation and TEST_LIBS, which may stand anywhere. SOURCES, when given,
# are the folder's only foundation sources (the others belong to a higher
# library; no test program is made). A small program links the whole of the
# library with only what it depends on, so that a call to a folder above (or
# to one not named) fails the build with an undefined reference.
function(add_foundation_module)
  cmake_parse_arguments(PARSE_ARGV 0 _fm "" "" "DEPENDS;TEST_LIBS;SOURCES")
  get_filename_component(_module "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(_lib "foundation_${_module}")
  foreach(_dep IN LISTS _fm_DEPENDS)
    if(NOT TARGET ${_dep})
      message(FATAL_ERROR "${_lib} depends on ${_dep}, which is not below it: the "
                          "foundation folders are added bottom-up (lib/CMakeLists.txt)")
    endif()
  endforeach()
  _module_sources(_sources _tests ${_fm_SOURCES})
  add_library(${_lib} STATIC ${_sources})
  target_include_directories(${_lib} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${_lib} PUBLIC foundation_headers ${_fm_DEPENDS})
  target_link_libraries(foundation INTERFACE ${_lib})

  add_executable(${_lib}_layerCheck "${PROJECT_SOURCE_DIR}/cmake/layerCheck.cc")
  target_link_libraries(${_lib}_layerCheck PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${_lib}>")

  _module_test_program("${_tests}" ${_lib} foundation ${_fm_TEST_LIBS})
endfunction()
