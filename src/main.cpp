/*
 * Passes the command line to daemon_main, whose result becomes the exit status.
 */
#include "daemon/daemon.h"

int main(int argc, char* argv[]) {
  return talmer::daemon_main(argc, argv);
}
