/*
 * Recognises the few tool lines that matter by fixed pieces of text; MediaInfo gathers its
 * findings over successive calls of line().
 */
#include "recording/DvdToolsOutput.h"

#include <cstdio>
#include <cstring>

bool DvdToolsOutput::formattingPercent(const char* line, double& percent) {
    float value;
    if (sscanf(line, "* formatting %f", &value) != 1)
        return false;
    percent = value;
    return true;
}

std::optional<std::string> DvdToolsOutput::mountedMedium(const char* line) {
    static const struct {
        const char* text;
        const char* type;
    } kTypes[] = {
        {"1Ah, DVD+RW", "DVD+RW"}, {"1Bh, DVD+R", "DVD+R"}, {"2Bh, DVD+R D", "DVD+R DL"},
        {"DVD-RAM", "DVD-RAM"},    {"DVD-RW", "DVD-RW"},    {"DVD-R", "DVD-R"},
    };
    // The first hit wins, so order matters: "DVD-RW" stands before "DVD-R", which it contains.
    for (const auto& known : kTypes)
        if (strstr(line, known.text))
            return known.type;
    return std::nullopt;
}

void DvdToolsOutput::MediaInfo::line(const char* text) {
    if (strstr(text, "Mounted Media:")) {
        if (std::optional<std::string> type = mountedMedium(text))
            mediumType = type;
    } else if (strstr(text, "Disc status:")) {
        if (strstr(text, "blank"))
            blank = 1;
    } else if (strstr(text, "Track State:")) {
        // Only the first track counts: a written disc can end in a blank track. The counter is
        // raised before the text is tested.
        if (++trackStates == 1 && strstr(text, "blank"))
            blank = 1;
    }
}
