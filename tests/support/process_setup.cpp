// Set-up that every test process needs before its first test. This file is
// compiled into each test executable rather than into the support library:
// nothing refers to it by name, so an archive member would never be linked.
#include <signal.h>

namespace talmer {

namespace {

// SIGPIPE is ignored, as in the daemon: the peers and fakes of a test write to
// connections that the code under test may already have closed, and such a
// write must fail with EPIPE instead of ending the test process. Children
// started by the fixtures get the default disposition back before exec.
const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

}  // namespace

}  // namespace talmer
