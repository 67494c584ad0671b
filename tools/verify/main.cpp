// Dvlverify: checks a written disc against the data it was written from.
//   Dvlverify [maxSpeed=N] SOURCE DEVICE
//   Dvlverify -readISOHeader START DEVICE
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Verifier.h"

namespace {

int usage() {
    fputs(
        "usage: Dvlverify [maxSpeed=N] SOURCE DEVICE\n"
        "       Dvlverify -readISOHeader START DEVICE\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "-readISOHeader")
        return Verifier::readISOHeader(args[1], args[2]);
    int maxSpeed = 0;
    std::vector<std::string> rest;
    for (const std::string& arg : args) {
        if (arg.rfind("maxSpeed=", 0) == 0)
            maxSpeed = atoi(arg.c_str() + 9);
        else
            rest.push_back(arg);
    }
    if (rest.size() != 2)
        return usage();
    return Verifier(maxSpeed).run(rest[0], rest[1]);
}
