// Plumbing shared by the fixtures that run real servers as child processes:
// a free loopback port, a start with the output in a log file, and a stop by
// process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace talmer {

/// A port that was free on `host` a moment ago (bound with port 0, then released).
int free_port(const std::string& host);
/// A free port whose companion `offset` above it is free too (and below
/// 65536), such as a cluster node's bus port.
int free_port_pair(const std::string& host, int offset);

/// Starts `argv` (searched in PATH) with standard output and error appended to
/// `log`. The child is killed when the thread that started it ends, so a
/// crashed test leaves no server behind.
pid_t spawn_server(const std::vector<std::string>& argv, const std::string& log);

/// True when `pid` has ended (reaped) within `limit`.
/// The raw wait status goes to `status` when given.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr);

/// SIGTERM, then SIGKILL once `grace` has passed; reaps the child.
void stop_server(pid_t pid, std::chrono::milliseconds grace);

}  // namespace talmer
