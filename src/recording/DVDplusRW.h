// The protocol session with DVD recording through the dvd+rw tools. It
// replaces the medium-support check, blanking and the DVD write of Server.
#pragma once

#include "protocol/Server.h"

class DVDplusRW : public Server {
public:
    explicit DVDplusRW(Socket* socket);
    ~DVDplusRW() override;
};
