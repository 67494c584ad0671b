// The lines of dvd+rw-format and dvd+rw-mediainfo the DVD recording relies
// on: the formatting percentage, and the inserted medium's type and whether
// it is blank.
#pragma once

#include <optional>
#include <string>

class DvdToolsOutput {
public:
    // The percentage of a "* formatting 12.3|" line (redrawn with backspaces,
    // so each figure comes as a line of its own); false for other lines.
    static bool formattingPercent(const char* line, double& percent);

    // The medium type a "Mounted Media:" line names, none when it names no
    // DVD type known here. A double-layer DVD+R is "DVD+R DL", the name
    // clients request it by, so that the strict medium check accepts it.
    static std::optional<std::string> mountedMedium(const char* line);

    // What dvd+rw-mediainfo's lines say of the disc, fed line by line.
    struct MediaInfo {
        void line(const char* text);
        std::optional<std::string> mediumType;
        int blank = 0;
        int trackStates = 0;
    };
};
