// Start-up and the orderly stop of the daemon, on the main thread.
#pragma once

namespace talmer {

/// Runs the daemon; returns the process exit status (0 after the orderly stop
/// or the help text, 2 after a command-line error, 1 when start-up fails).
int daemon_main(int argc, char* argv[]);

}  // namespace talmer
