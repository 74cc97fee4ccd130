#include <cstdio>

int main() {
  std::puts("usage: talmerd [-h] [--config CONFIG]");
  return 0;
}
