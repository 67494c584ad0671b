#include "daemon/Main.h"

#include <cstring>

#include "daemon/Daemon.h"

namespace {

bool endsWith(const char* text, const char* suffix) {
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

}  // namespace

int dravnelMain(int argc, char** argv) {
    const char* name = argc > 0 ? argv[0] : "Dravnel";
    (void)endsWith;
    (void)name;
    Daemon daemon;
    if (!daemon.parseArguments(argc, argv)) return 0;
    return daemon.run();
}
