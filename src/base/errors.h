// Error kinds of the daemon. Every error carries the system's message text as
// its what(); callers log that text unchanged.
#pragma once

#include <stdexcept>

namespace talmer {

/// Base of every error the daemon's units raise.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// An in-memory store holds nothing under the name asked for.
struct NotFoundError : Error {
  using Error::Error;
};

/// A template could not be filled (missing key, unpaired brace, bad format).
struct TemplateError : Error {
  using Error::Error;
};

/// A state tracker operation on an object in the wrong tracking state.
struct TrackerError : Error {
  using Error::Error;
};

/// "That object id is not being tracked".
struct NotTrackedError : TrackerError {
  NotTrackedError() : TrackerError("That object id is not being tracked") {}
};

/// "That object id is already being tracked".
struct AlreadyTrackedError : TrackerError {
  AlreadyTrackedError() : TrackerError("That object id is already being tracked") {}
};

/// A stored value is not a record of the kind asked for: not JSON, JSON of
/// another shape, a key of another Redis type, or a value out of range.
struct RecordError : Error {
  using Error::Error;
};

/// An InfluxDB request failed: a refused status or a transport failure.
struct InfluxError : Error {
  using Error::Error;
};

/// The TLS context or connection of the event client could not be set up.
struct TlsError : Error {
  using Error::Error;
};

/// The command line, configuration file or environment is not usable.
struct ConfigError : Error {
  using Error::Error;
};

}  // namespace talmer
