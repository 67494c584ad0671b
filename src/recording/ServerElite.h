// The session class the daemon creates for every protocol connection: the
// edition's medium keys and features on top of DVD recording.
#pragma once

#include "recording/DVDplusRW.h"

class ServerElite : public DVDplusRW {
public:
    explicit ServerElite(Socket* socket);
    ~ServerElite() override;
};
