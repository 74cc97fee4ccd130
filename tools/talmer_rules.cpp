// talmer-rules: checks talmerd's rules and overrides, and dry-runs a rule.
// The work is in talmerd/rule_check; this file only wires it to the process.

#include <iostream>

#include "talmerd/rule_check.h"

int main(int argc, char* argv[]) {
  return rules_main(argc, argv, std::cout, std::cerr);
}
