#include "support/shared_redis.h"

#include <unistd.h>

#include <cstdlib>

namespace talmer {

namespace {

RedisServer* server = nullptr;
pid_t owner = -1;

// A child forked by a test that runs the exit handlers must leave its
// parent's server alone: only the process that started it stops it.
void stop_at_exit() {
  if (::getpid() == owner) delete server;
}

}  // namespace

RedisServer& shared_redis() {
  if (!server) {
    server = new RedisServer();
    owner = ::getpid();
    std::atexit(stop_at_exit);
  }
  return *server;
}

RedisServer& clean_shared_redis() {
  RedisServer& s = shared_redis();
  if (!s.running()) s.start();
  s.command({"FLUSHALL"});
  return s;
}

}  // namespace talmer
