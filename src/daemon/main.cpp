#include "daemon/Main.h"

#include "config/Config.h"
#include "daemon/Daemon.h"
#include "daemon/RuntimeObjects.h"
#include "protocol/Server.h"
#include "web/Dravnel.h"

// The executable's own wiring of the layers above the daemon frame: the
// connection handling, and what a deferred reload performs.
int main(int argc, char** argv) {
    Daemon::setAcceptLoop(&Dravnel::serveForever);
    Server::setReloadAction([] { RuntimeObjects::reloadAndRebuild(Config::instance()); });
    return dravnelMain(argc, argv);
}
