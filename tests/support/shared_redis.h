// One standalone redis-server per test executable, for the fixtures that need
// a plain server and nothing special of it: started on first use, emptied
// before each test of a SharedRedisTest fixture, stopped by process id when
// the executable exits. A test that needs a server of its own (a cluster,
// credentials, a fixed address, a server it must be alone on) starts a
// RedisServer instead. For the main test thread only: the server is killed
// when the thread that started it ends.
#pragma once

#include <gtest/gtest.h>

#include "support/redis_server.h"

namespace talmer {

/// The executable's shared server, started (bounded; throws as RedisServer
/// does) on the first call and stopped at exit by the process that started it.
/// Tests may stop and start it again on its port.
RedisServer& shared_redis();

/// The shared server, running (started again when an earlier test left it
/// stopped) and holding no key (FLUSHALL).
RedisServer& clean_shared_redis();

/// A fixture over the shared server: `redis_` is running and empty when each
/// test begins. `Base` is ::testing::Test or a ::testing::TestWithParam<>.
template <class Base = ::testing::Test>
class SharedRedisTest : public Base {
 protected:
  // In the constructor rather than SetUp, so that a fixture's own SetUp
  // finds the server clean without having to call this one.
  SharedRedisTest() : redis_(clean_shared_redis()) {}

  RedisServer& redis_;
};

}  // namespace talmer
