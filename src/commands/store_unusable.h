// How talmer-rules treats a store: a key it cannot read comes back inside a
// batch read and is a finding about that key, while a failure of the store
// itself means the program cannot run (exit status 2). The checks and the
// dry run wrap each call of a store in on_store; the program catches
// StoreUnusable. Used on the calling thread only.
#pragma once

#include <exception>
#include <string>

#include "base/errors.h"

namespace talmer {

/// A store that cannot be used at all: the program cannot run.
struct StoreUnusable : Error {
  using Error::Error;
};

/// Runs one call of the store named `which` ("check store", "state store")
/// and gives its result; any exception becomes a StoreUnusable that names
/// the store and carries the exception's text.
template <class F>
auto on_store(const char* which, F call) {
  try {
    return call();
  } catch (const std::exception& e) {
    throw StoreUnusable(std::string("cannot use the ") + which + ": " + e.what());
  }
}

}  // namespace talmer
