# One throw-away PostgreSQL server per ctest run of this build tree, for the
# tests that need one. Its directory is <build>/postgres and it listens on a
# random loopback port, so build/ and build-asan/ can run at the same time.
#
#   tarnwick_postgres_tests(TARGET [TEST_PREFIX p] [TEST_FILTER f])
#
# registers the gtest cases of TARGET (those matching TEST_FILTER) as ctest
# tests labelled "postgres" that need the server: ctest starts it first (the test
# postgres.server.start) and stops it last (postgres.server.stop), also when
# only some of them are selected with -R or -L. A test finds the server's URI
# (postgresql://USER@127.0.0.1:PORT/postgres) in the file named by the
# environment variable TARNWICK_TEST_POSTGRES. When the server does not start,
# the start test fails and with it the run; the tests that need it are not run.

set(TARNWICK_POSTGRES_DIR ${CMAKE_BINARY_DIR}/postgres)
set(TARNWICK_POSTGRES_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/test-postgres.sh)

# Defined once per build tree, in the top directory (where this file is
# included): a fixture set up in two directories would start two servers in
# one place.
function(tarnwick_postgres_fixture)
  # A server left behind by a run that was killed before its clean-up is
  # stopped first; the durability of a throw-away server is not worth its fsyncs.
  add_test(NAME postgres.server.start
           COMMAND bash -c "\"$0\" stop \"$1\" && \"$0\" start \"$1\" fsync=off synchronous_commit=off"
                   ${TARNWICK_POSTGRES_SCRIPT} ${TARNWICK_POSTGRES_DIR})
  add_test(NAME postgres.server.stop COMMAND ${TARNWICK_POSTGRES_SCRIPT} stop ${TARNWICK_POSTGRES_DIR})
  set_tests_properties(postgres.server.start PROPERTIES FIXTURES_SETUP tarnwick_postgres LABELS postgres TIMEOUT 180)
  set_tests_properties(postgres.server.stop PROPERTIES FIXTURES_CLEANUP tarnwick_postgres LABELS postgres TIMEOUT 180)
endfunction()

function(tarnwick_postgres_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX;TEST_FILTER" "")
  set(filter)
  if(arg_TEST_FILTER)
    set(filter TEST_FILTER ${arg_TEST_FILTER})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${arg_TEST_PREFIX}" ${filter}
                       # One label: gtest_discover_tests cannot pass a list.
                       PROPERTIES LABELS postgres TIMEOUT 300
                                  FIXTURES_REQUIRED tarnwick_postgres
                                  ENVIRONMENT TARNWICK_TEST_POSTGRES=${TARNWICK_POSTGRES_DIR}/uri)
endfunction()

tarnwick_postgres_fixture()
