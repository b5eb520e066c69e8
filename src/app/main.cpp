#include <string_view>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "version") {
    std::printf("Lanecaster %s\n", LC_VERSION);
    return 0;
  }
  return 2;
}
