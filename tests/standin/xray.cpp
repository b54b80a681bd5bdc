// Stand-in proxy core for the tests (to be filled in with selectable
// behaviours). Reads its configuration from stdin and reports its start.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

int main() {
  std::string config((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::printf("2026/01/01 00:00:00 [Warning] core: Xray 1.8.24 started\n");
  std::fflush(stdout);
  return 0;
}
