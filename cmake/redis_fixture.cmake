# One throw-away Redis server per ctest run of this build tree, for the tests
# that need one. Its directory is <build>/redis and it listens on a random
# loopback port, so build/ and build-asan/ can run at the same time.
#
#   tarnwick_redis_tests(TARGET [TEST_PREFIX p] [TEST_FILTER f])
#
# registers the gtest cases of TARGET (those matching TEST_FILTER) as ctest
# tests labelled "redis" that need the server: ctest starts it first (the test
# redis.server.start) and stops it last (redis.server.stop), also when only
# some of them are selected with -R or -L. A test finds the server's URI
# (redis://127.0.0.1:PORT) in the file named by the environment variable
# TARNWICK_TEST_REDIS. Tests share the server, so each keeps to keys and
# channels of its own; a test that stops or restarts a server starts one of
# its own with the script TARNWICK_REDIS_SCRIPT names. When the server does
# not start, the start test fails and with it the run; the tests that need it
# are not run.

set(TARNWICK_REDIS_DIR ${CMAKE_BINARY_DIR}/redis)
set(TARNWICK_REDIS_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/test-redis.sh)

# Defined once per build tree, in the top directory (where this file is
# included): a fixture set up in two directories would start two servers in
# one place.
function(tarnwick_redis_fixture)
  # A server left behind by a run that was killed before its clean-up is
  # stopped first.
  add_test(NAME redis.server.start
           COMMAND bash -c "\"$0\" stop \"$1\" && \"$0\" start \"$1\""
                   ${TARNWICK_REDIS_SCRIPT} ${TARNWICK_REDIS_DIR})
  add_test(NAME redis.server.stop COMMAND ${TARNWICK_REDIS_SCRIPT} stop ${TARNWICK_REDIS_DIR})
  set_tests_properties(redis.server.start PROPERTIES FIXTURES_SETUP tarnwick_redis LABELS redis TIMEOUT 60)
  set_tests_properties(redis.server.stop PROPERTIES FIXTURES_CLEANUP tarnwick_redis LABELS redis TIMEOUT 60)
endfunction()

function(tarnwick_redis_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX;TEST_FILTER" "")
  set(filter)
  if(arg_TEST_FILTER)
    set(filter TEST_FILTER ${arg_TEST_FILTER})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${arg_TEST_PREFIX}" ${filter}
                       # One label: gtest_discover_tests cannot pass a list.
                       PROPERTIES LABELS redis TIMEOUT 300
                                  FIXTURES_REQUIRED tarnwick_redis
                                  ENVIRONMENT TARNWICK_TEST_REDIS=${TARNWICK_REDIS_DIR}/uri)
endfunction()

tarnwick_redis_fixture()
