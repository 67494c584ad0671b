// Reads the version lines of the image builder, growisofs and the audio
// decoders. Pure text work, fed line by line by the tool checks.
#pragma once

#include <optional>
#include <string>
#include <vector>

class ToolVersions {
public:
    // "mkisofs 2.01.01a33 (i686-pc-linux-gnu) ..." / "genisoimage 1.1.11 (Linux)"
    struct Mkisofs {
        std::string text;       // the first two words joined by a blank
        bool withUtf8 = false;  // the second word names UTF-8
    };
    // Nothing when the line has fewer than two words.
    static std::optional<Mkisofs> parseMkisofsLine(const char* line);
    // mkisofs warns about its resource file before the version line.
    static bool isMkisofsrcWarning(const char* line);

    struct Growisofs {
        enum Verdict { Usable, TooOld, Unexpected };
        Verdict verdict = Unexpected;
        int major = 0;
        int minor = 0;
        std::string text;  // the version text, cut at its first ","
    };
    // The first line of "growisofs -version". Usable from 5.10 on.
    static Growisofs parseGrowisofsLine(const char* line);

    // The real program behind a front-end compatibility banner, as its first
    // two words: genisoimage started as mkisofs ("In fact, this program is:"
    // and its name on the same or the next line), wodim behind its
    // "Cdrecord-yelling-line-..." (its second line, "Wodim 1.1.11").
    // Nothing when the lines carry no such banner.
    static std::optional<std::string> realProgram(const std::vector<std::string>& lines);

    // The version text one output line gives, or nothing when it gives none.
    static std::optional<std::string> mpg123Version(const char* line);
    static std::optional<std::string> ogg123Version(const char* line);
    static std::optional<std::string> soxVersion(const char* line);
};
