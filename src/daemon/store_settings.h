// Where a thread finds a store: each thread opens its own from these settings.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace talmer {

/// Options from which a thread opens its own RedisStore.
struct StoreSettings {
  std::string host = "localhost";
  int port = 6379;
  std::string prefix = "store";
  bool json_serializer = false;             ///< check store: JSON records; else the default
  std::chrono::milliseconds timeout{5000};  ///< connect and command time limit
};

class Store;
/// Opens a thread's own RedisStore from its settings. Sends nothing yet.
std::unique_ptr<Store> open_store(const StoreSettings& settings);

}  // namespace talmer
