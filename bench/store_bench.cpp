// Round trips of RedisStore against a local redis-server started here, and a
// batch of 100 GETs sent one by one against the same batch pipelined.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "errors.h"
#include "store_redis.h"

namespace {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A redis-server on 127.0.0.1 for the whole run, stopped by pid at exit.
class BenchRedis {
 public:
  BenchRedis() {
    char tmpl[] = "/tmp/talmerd-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    port_ = free_port();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string port = std::to_string(port_);
      ::execlp("redis-server", "redis-server", "--bind", "127.0.0.1", "--port", port.c_str(),
               "--save", "", "--appendonly", "no", "--dir", dir_.c_str(), "--logfile",
               (dir_ + "/redis.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    RedisOptions o;
    o.host = "127.0.0.1";
    o.port = port_;
    for (int i = 0; i < 250; ++i) {
      try {
        RedisConnection c(o);
        if (c.command({"PING"}).str == "PONG") return;
      } catch (const RedisConnectionError&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("redis-server did not start");
  }
  ~BenchRedis() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

RedisStore make_store() {
  static BenchRedis server;
  RedisStoreOptions o;
  o.host = "127.0.0.1";
  o.port = server.port();
  o.prefix = "state";
  return RedisStore(o);
}

const Json& record() {
  static const Json r = Json::parse(R"({"id": "h1:cpu", "track_start": 1700000000.123456,
    "last_change": 1700000001.5, "last_touched": 1700000002.25, "state": "warning",
    "data": {"value": 83.5, "warning": 80, "critical": 90, "host": "h1", "object": "cpu"}})");
  return r;
}

void BM_StoreSet(benchmark::State& state) {
  auto store = make_store();
  for (auto _ : state) store.set("h1:cpu", record());
}
BENCHMARK(BM_StoreSet);

void BM_StoreGet(benchmark::State& state) {
  auto store = make_store();
  store.set("h1:cpu", record());
  for (auto _ : state) benchmark::DoNotOptimize(store.get("h1:cpu"));
}
BENCHMARK(BM_StoreGet);

constexpr int kBatch = 100;

void fill(RedisStore& store) {
  for (int i = 0; i < kBatch; ++i) store.set("h" + std::to_string(i) + ":cpu", record());
}

void BM_Get100OneByOne(benchmark::State& state) {
  auto store = make_store();
  fill(store);
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i)
      benchmark::DoNotOptimize(store.get("h" + std::to_string(i) + ":cpu"));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Get100OneByOne);

void BM_Get100Pipelined(benchmark::State& state) {
  auto store = make_store();
  fill(store);
  auto serializer = default_serializer();
  std::vector<std::vector<std::string>> batch;
  for (int i = 0; i < kBatch; ++i)
    batch.push_back({"GET", store.layout().key("h" + std::to_string(i) + ":cpu")});
  for (auto _ : state)
    for (const auto& reply : store.connection().pipeline(batch))
      benchmark::DoNotOptimize(serializer->decode(reply.str));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Get100Pipelined);

}  // namespace
