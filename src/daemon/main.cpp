#include "daemon/Main.h"

#include "daemon/Daemon.h"
#include "web/Dravnel.h"

int main(int argc, char** argv) {
    Daemon::setAcceptLoop(&Dravnel::serveForever);
    return dravnelMain(argc, argv);
}
