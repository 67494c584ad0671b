#include "recording/Cdrdao.h"

#include <cstdio>

#include "protocol/MediumInfo.h"

Cdrdao::Cdrdao(MediumInfo* medium) : medium(medium) {}

std::string Cdrdao::failureMessage() const {
    return lastMessage.empty() ? "cdrdao failed" : lastMessage;
}

void Cdrdao::parseLine(const char* line) {
    kind = kOther;
    if (*line)
        lastMessage = line;
    buffer = 100;
    int a, b, c;
    // " 1      DATA    4      00:00:00(     0)     00:20:37(  1537)": the
    // master's track table; track 1 holding data makes the copy verifiable.
    if (sscanf(line, "%d DATA %d", &a, &b) == 2) {
        if (medium && a == 1)
            medium->dataTrack = 1;
        return;
    }
    // "Wrote 35 of 70 MB (Buffer 98%)"; cdrdao 1.2 prints "(Buffers 100%  97%)",
    // which leaves the fill at 100.
    const int read = sscanf(line, "Wrote %d of %d MB (Buffer %d", &a, &b, &c);
    if (read >= 2) {
        written = a;
        total = b;
        buffer = read == 3 ? c : 100;
        kind = kProgress;
        progressSeen = true;
    }
}
