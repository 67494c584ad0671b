#include "recording/DVDplusRW.h"

DVDplusRW::DVDplusRW(Socket* socket) : Server(socket) {}

DVDplusRW::~DVDplusRW() = default;
