#include "recording/ServerElite.h"

#include "foundation/Log.h"

ServerElite::ServerElite(Socket* socket) : DVDplusRW(socket) {}

ServerElite::~ServerElite() {
    Log::instance().log(5, "~ServerElite()");
}
