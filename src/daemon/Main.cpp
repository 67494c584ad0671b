#include "daemon/Main.h"

int dravnelMain(int, char**) { return 0; }
