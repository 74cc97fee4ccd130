/*
 * Hands the arguments to daemon_main() and returns its exit status.
 */
#include "talmerd/daemon.h"

int main(int argc, char* argv[]) {
  return daemon_main(argc, argv);
}
