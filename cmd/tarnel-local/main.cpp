#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "version") {
    std::printf("tarnel-local %s (%s)\n", TARNEL_VERSION, TARNEL_COMMIT);
    return 0;
  }
  return 2;
}
