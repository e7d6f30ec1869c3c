# A test binary's cases as CTest tests, those that start an outside program as their peer (sipp,
# kamailio, dnsmasq, turnserver, nginx, openssl s_server or s_client, a Python server) labelled `peer`,
# so that `ctest -LE peer` is the fast run without them. scripts/peer_tests.py reads the sources to
# tell the two apart; CMake configures again when any file it read changes, so the split follows the
# tests without a list kept by hand. `scripts/peer_tests.py --list <sources>` shows why each peer test
# is one (the chain of helpers down to the program it starts).
#
# softphone_discover_tests(<target> TIMEOUT <seconds> SOURCES <test sources>...)
#
# A peer test counts as more than one of CTest's parallel slots in sanitized builds: with its peers and
# the programs it starts (the desktop's with their web engine) it holds several times a plain test's
# memory, and a pool sized by plain tests ran the machine out of memory when the system tests met.
function(softphone_discover_tests target)
  cmake_parse_arguments(arg "" "TIMEOUT" "SOURCES" ${ARGN})
  if(SOFTPHONE_SANITIZE)
    set(peer_slots 3)
  else()
    set(peer_slots 1)
  endif()
  set(found "${CMAKE_CURRENT_BINARY_DIR}/${target}_peer_tests.cmake")
  execute_process(
    COMMAND /usr/bin/python3 "${PROJECT_SOURCE_DIR}/scripts/peer_tests.py" --output "${found}" ${arg_SOURCES}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "scripts/peer_tests.py could not read the tests of ${target}")
  endif()
  include("${found}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${PROJECT_SOURCE_DIR}/scripts/peer_tests.py" ${PEER_TEST_INPUTS})
  if(PEER_TEST_FILTER STREQUAL "")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${arg_TIMEOUT})
  else()
    # Two discovery steps over one binary, each listing its share of the cases.
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${PEER_TEST_FILTER}"
                         PROPERTIES TIMEOUT ${arg_TIMEOUT})
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${PEER_TEST_FILTER}"
                         TEST_LIST ${target}_PEER_TESTS PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS peer
                         PROCESSORS ${peer_slots})
  endif()
endfunction()
