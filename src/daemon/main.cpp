/*
 * Hands the process arguments to dravnelMain and exits with its result.
 */
#include "daemon/Main.h"

int main(int argc, char** argv) {
    return dravnelMain(argc, argv);
}
