// One configured drive of the writer table: how cdrecord addresses it, its
// device node, its name and what it writes at which speed. Filled by writer
// discovery at each reload; read without locks between reloads.
#pragma once

#include "foundation/String.h"

struct WriterInfo {
    String devArg;     // cdrecord's "dev=" value: a bus triple, "ATAPI:" triple or a path
    String key;        // prefix of the drive's device items: "device.<model>-<n>"
    String rawDevice;  // device node, such as /dev/sr0
    String imageFile;  // "cdimage<n>.iso" in the spool directory
    String name;       // vendor, model and revision for display
    String media;      // written media, such as "CD-R, CD-RW", or "-"
    int priority = 1;  // 0 or less: the drive is used for no medium
    int speedCD = 0;
    int speedCDR = 0;
    int speedCDRW = 0;
    int speedDVD = 0;
    int speedDVDR = 0;
    int speedDVDRW = 0;
    int speedDVDplusR = 0;
    int speedDVDplusRW = 0;
    int speedDVDRAM = 0;
    int speedDVDplusRDL = 0;
};

// The drives one reload found, in priority order, with what the protocol
// tells clients about them. A value: discovery builds it and the reload puts
// it into the configuration before publishing it.
struct WriterTable {
    static constexpr int kMaxWriters = 20;

    int count = 0;
    WriterInfo entries[kMaxWriters];
    // Some drive reads CDs (its "CD" speed item is above 0).
    bool cdReaderAvailable = false;
    // The highest CD-R speed of the drives, at least 1 once a drive is found.
    int maxSpeed = 8;

    WriterInfo& operator[](int index) { return entries[index]; }
    const WriterInfo& operator[](int index) const { return entries[index]; }
};
