#include "recording/DVDplusRW.h"

#include <memory>

#include "recording/CdrecordRuns.h"

DVDplusRW::DVDplusRW(Socket* socket) : Server(socket) {
    setRecordingTools(std::make_unique<CdrecordRuns>(*this));
}

DVDplusRW::~DVDplusRW() = default;
