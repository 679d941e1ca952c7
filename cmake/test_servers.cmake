# Throw-away servers (PostgreSQL, Redis) for the tests that need one: one
# server of each kind per ctest run of this build tree, in <build>/<kind>,
# listening on a random loopback port, so build/ and build-asan/ can run at
# the same time. scripts/test-<kind>.sh starts and stops it.
#
#   tarnwick_server_tests(KIND TARGET [TEST_PREFIX p] [TEST_FILTER f] [LABEL l])
#
# registers the gtest cases of TARGET (those matching TEST_FILTER) as ctest
# tests labelled KIND (or LABEL) that need the server: ctest starts it first
# (the test KIND.server.start) and stops it last (KIND.server.stop), also when
# only some of them are selected with -R or -L. A test finds the server's URI in the
# file named by the environment variable TARNWICK_TEST_<KIND> (upper case):
# postgresql://USER@127.0.0.1:PORT/postgres or redis://127.0.0.1:PORT. Tests
# share the server, so each keeps to a database, keys and channels of its
# own; a test that stops or restarts a server starts one of its own with the
# script. When the server does not start, the start test fails and with it
# the run; the tests that need it are not run.

# Defined once per build tree, in the top directory (where this file is
# included): a fixture set up in two directories would start two servers in
# one place. A server left behind by a run that was killed before its
# clean-up is stopped first.
function(tarnwick_server_fixture kind)
  set(dir ${CMAKE_BINARY_DIR}/${kind})
  set(script ${PROJECT_SOURCE_DIR}/scripts/test-${kind}.sh)
  add_test(NAME ${kind}.server.start
           COMMAND bash -c "\"$0\" stop \"$1\" && \"$0\" start \"$@\"" ${script} ${dir} ${ARGN})
  add_test(NAME ${kind}.server.stop COMMAND ${script} stop ${dir})
  set_tests_properties(${kind}.server.start PROPERTIES FIXTURES_SETUP tarnwick_${kind} LABELS ${kind} TIMEOUT 180)
  set_tests_properties(${kind}.server.stop PROPERTIES FIXTURES_CLEANUP tarnwick_${kind} LABELS ${kind} TIMEOUT 180)
endfunction()

function(tarnwick_server_tests kind target)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TEST_PREFIX;TEST_FILTER;LABEL" "")
  set(label ${kind})
  if(arg_LABEL)
    set(label ${arg_LABEL})
  endif()
  set(filter)
  if(arg_TEST_FILTER)
    set(filter TEST_FILTER ${arg_TEST_FILTER})
  endif()
  string(TOUPPER ${kind} env)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${arg_TEST_PREFIX}" ${filter}
                       # One label: gtest_discover_tests cannot pass a list.
                       PROPERTIES LABELS ${label} TIMEOUT 300
                                  FIXTURES_REQUIRED tarnwick_${kind}
                                  ENVIRONMENT TARNWICK_TEST_${env}=${CMAKE_BINARY_DIR}/${kind}/uri)
endfunction()

# The durability of a throw-away PostgreSQL is not worth its fsyncs. (The
# TSan tree has no test that needs one.)
if(NOT TARNWICK_TSAN)
  tarnwick_server_fixture(postgres fsync=off synchronous_commit=off)
endif()
tarnwick_server_fixture(redis)
# For the tests that run servers of their own.
set(TARNWICK_POSTGRES_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/test-postgres.sh)
set(TARNWICK_REDIS_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/test-redis.sh)
