// talmer-rules: checks talmerd's rules and overrides, and dry-runs a rule.
// The work is in daemon/rule_check; this file only wires it to the process.

#include <iostream>

#include "daemon/rule_check.h"

int main(int argc, char* argv[]) {
  return talmer::rules_main(argc, argv, std::cout, std::cerr);
}
