/*
 * Runs scripts/make-certs in a child process to fill a new temporary folder, with the folder and
 * then the extra names as its arguments. The constructor waits for the script and throws unless it
 * exits with 0. An object therefore exists only after the script has succeeded, and its destructor
 * deletes the folder.
 */
#include "support/tls_certs.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/paths.h"

namespace talmer {

TestCertificates::TestCertificates(std::vector<std::string> extra_sans) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "talmerd-certs.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  dir_ = tmpl;

  std::string script = source_path("scripts/make-certs");
  std::vector<std::string> args{script, dir_};
  args.insert(args.end(), extra_sans.begin(), extra_sans.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // the test process ignores it; the script's tools must not
    execv(script.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // No destructor runs for an object whose constructor throws, so the folder is removed here.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw std::runtime_error("scripts/make-certs failed with status " + std::to_string(status));
  }
}

TestCertificates::~TestCertificates() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace talmer
