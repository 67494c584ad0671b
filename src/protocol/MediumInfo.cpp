/*
 * Sets the start values of a writer's disc data and guards access to its two texts. The
 * constructor goes through reset, so a new object and a reset one hold the same values.
 */
#include "protocol/MediumInfo.h"

MediumInfo::MediumInfo() {
    reset();
}

void MediumInfo::reset() {
    blank = -1;
    blocksTotal = 0;
    blocksCurrent = 0;
    blocksRemaining = 0;
    sectorSize = 2048;
    imageSizeSectors = 0;
    singleSession = 0;
    erasable = 0;
    kilobytesWritten = 0;
    dataTrack = 0;
    lastSessionStart = -1;
    nextWritableAddress = -1;
    manufacturerIndex = -2;
    writeSpeed = 1;
    // Covers the texts alone. The numbers above change one by one, so a concurrent reader may see
    // old and new ones mixed.
    std::lock_guard<std::mutex> guard(textLock);
    mediumType = "CD-R";
    preparer.clear();
}

std::string MediumInfo::getMediumType() const {
    std::lock_guard<std::mutex> guard(textLock);
    return mediumType;
}

void MediumInfo::setMediumType(const std::string& type) {
    std::lock_guard<std::mutex> guard(textLock);
    mediumType = type;
}

std::string MediumInfo::getPreparer() const {
    std::lock_guard<std::mutex> guard(textLock);
    return preparer;
}

void MediumInfo::setPreparer(const std::string& text) {
    std::lock_guard<std::mutex> guard(textLock);
    preparer = text;
}
