// `kiv`: the command-line tool. Its commands arrive with the maintenance tooling; for now it
// answers help and version.
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kVersion = "0.1.0";

void print_help() {
  std::printf(
      "Usage: kiv <command>\n\n"
      "Commands:\n"
      "  help       show this help\n"
      "  version    show the version\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0) {
    print_help();
    return 0;
  }
  if (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0) {
    std::printf("kiv %s\n", kVersion);
    return 0;
  }
  std::fprintf(stderr, "kiv: unknown command '%s' (try 'kiv help')\n", argv[1]);
  return 2;
}
