# The ThreadSanitizer tree (TARNWICK_TSAN): the unit tests of what threads
# share, one binary per library, each built from the test files listed here
# only (target tsan_tests, ctest label tsan). Whatever another thread may
# touch belongs here: a shared service, a table or budget of every
# connection, the runtime and its locks. A test file that drives such code
# from several threads, or hands work between them, joins its library's list.

#   tarnwick_tsan_test(NAME LIB [REDIS_SUITES filter] SOURCES file...)
#
# builds NAME from the SOURCES, linked with LIB, and registers its cases;
# those matching REDIS_SUITES need the tree's Redis (cmake/test_servers.cmake).
add_custom_target(tsan_tests)
function(tarnwick_tsan_test name lib)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "REDIS_SUITES" "SOURCES")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${lib} GTest::gmock GTest::gtest_main)
  add_dependencies(tsan_tests ${name})
  set(filter)
  if(arg_REDIS_SUITES)
    set(filter TEST_FILTER "-${arg_REDIS_SUITES}")
    tarnwick_server_tests(redis ${name} TEST_FILTER "${arg_REDIS_SUITES}" LABEL tsan)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES LABELS tsan TIMEOUT 300)
endfunction()

# core: hashing and sealing from every io thread (BLAKE3's CPU detection,
# the cipher's per-thread nonces), the pairing machine behind its mutex and
# the secret files that threads create at once.
tarnwick_tsan_test(tsan_core_test core SOURCES
  ${PROJECT_SOURCE_DIR}/core/crypto/blake3_digest_test.cc
  ${PROJECT_SOURCE_DIR}/core/crypto/payload_cipher_test.cc
  ${PROJECT_SOURCE_DIR}/core/pair/pair_session_flow_test.cc
  ${PROJECT_SOURCE_DIR}/core/platform/locked_arena_test.cc
  ${PROJECT_SOURCE_DIR}/core/platform/secret_file_test.cc)

# http: the connection table and the memory budget, both shared by every
# connection of every io thread, and the server that takes from them.
tarnwick_tsan_test(tsan_http_test http SOURCES
  ${PROJECT_SOURCE_DIR}/http/connection_table_test.cc
  ${PROJECT_SOURCE_DIR}/http/connection_table_threads_test.cc
  ${PROJECT_SOURCE_DIR}/http/memory_budget_test.cc
  ${PROJECT_SOURCE_DIR}/http/server_test.cc)

# p2p: the swarm's connection table (on the node's strand).
tarnwick_tsan_test(tsan_p2p_test p2p SOURCES
  ${PROJECT_SOURCE_DIR}/p2p/swarm/swarm_test.cc)

# relay: the runtime, the server lock, the store's threads, the forward hub,
# the poll cut-off and the in-memory pairing table.
tarnwick_tsan_test(tsan_relay_test relay_lib SOURCES
  ${PROJECT_SOURCE_DIR}/relay/server/runtime_test.cc
  ${PROJECT_SOURCE_DIR}/relay/base/async_lock_test.cc
  ${PROJECT_SOURCE_DIR}/relay/store/sqlite/store_service_test.cc
  ${PROJECT_SOURCE_DIR}/relay/sync/forward_hub_test.cc
  ${PROJECT_SOURCE_DIR}/relay/sync/poll_cutoff_test.cc
  ${PROJECT_SOURCE_DIR}/relay/pairing/memory/memory_pair_store_test.cc)

# The Redis client and what is built on it: called from every io thread,
# working on its strand. The cases that stop a server start their own.
tarnwick_tsan_test(tsan_redis_test relay_lib REDIS_SUITES "RedisServer*" SOURCES
  ${PROJECT_SOURCE_DIR}/relay/redis/redis_connection_test.cc
  ${PROJECT_SOURCE_DIR}/relay/redis/redis_client_test.cc
  ${PROJECT_SOURCE_DIR}/relay/redis/redis_outage_test.cc
  ${PROJECT_SOURCE_DIR}/relay/sync/redis/redis_forward_fanout_test.cc
  ${PROJECT_SOURCE_DIR}/relay/pairing/redis/redis_pair_store_test.cc)
target_compile_definitions(tsan_redis_test PRIVATE TARNWICK_REDIS_SCRIPT="${TARNWICK_REDIS_SCRIPT}")
