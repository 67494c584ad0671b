// The image builder (mkisofs or genisoimage): the argument list built from a
// connection's options and the medium in its writer, the build of an image
// file or of its size only, and the image streamed sector by sector to the
// client (createImage).
#pragma once

#include <ctime>
#include <string>

#include "recording/ImageTree.h"

class MediumInfo;
class Process;
class Job;

class Mkisofs {
public:
    // Everything the argument list depends on, gathered from the connection,
    // the writer and the configuration so that the list can be checked alone.
    struct Setup {
        std::string dataDirectory;  // without trailing slashes
        std::string mkisofsArgs;
        std::string bootImage;
        bool hfs = false;
        bool joliet = false;
        bool rockRidge = false;
        bool blankTOC = false;
        bool hideContents = false;
        bool imageOnTheFly = true;
        std::string volumeID;
        std::string preparer;   // already through the edition's preparerText
        std::string publisher;  // built by publisherText
        std::string mediumType{"CD-R"};
        int lastSessionStart = -1;
        int nextWritableAddress = -1;
        std::string devArg;     // the writer's cdrecord address; empty without a writer
        std::string imageFile;  // the writer's image file; empty without a writer
        std::string defaultFilesDir;
        time_t now = 0;
        // Where a missing isolinux.bin is copied from, in this order.
        std::string isolinuxSources[2] = {"/usr/lib/ISOLINUX/isolinux.bin",
                                          "/usr/lib/syslinux/isolinux.bin"};
    };

    // The options of `setup` added to `process` in their order. May copy
    // the system's isolinux.bin into the data directory (a boot set-up that
    // lacks it) and makes the boot file writable.
    static void addArguments(Process& process, const Setup& setup);
    static std::string volumeIDText(const std::string& volumeID, bool hfs, time_t now);
    static std::string publisherText(time_t jobStart, const std::string& user,
                                     const std::string& organization);
    static std::string preparerBase();

    // The setup for the connection's session. With `withWriter` the calling
    // thread's writer gives medium, multisession numbers (read first when
    // needed), device address and image file ("Internal error: Has no
    // writer" without one); otherwise the medium is the client's option and
    // the image goes to standard output.
    static Setup setupFor(Job& job, bool withWriter);
    // Adds the arguments, logs the command line and starts `process` in the
    // data directory, standard error apart when the image goes to standard
    // output. A data directory holding links is read through the returned
    // tree of checked links, which must outlive the process.
    [[nodiscard]] static ImageTree startMkisofs(Job& job, Process& process, bool withWriter);

    // Builds the session's image file, or only its size when images go
    // straight into cdrecord. "can't make CD-image", "mkisofs timeout".
    static void run_mkisofs(Job& job);
    // Streams the image to the client: 701 lines with raw sectors, 702 lines
    // for placeholder files; completes the command with "OK cdrecord success".
    static void createISOImage(Job& job);

    // The client's message for a builder that did not end with status 0:
    // "can't make CD-image" and how it ended ("(mkisofs killed by signal 9)").
    static std::string failureText(int result);

    // One progress line of the builder: the image size, kilobytes written
    // and the "HINT KByte" line. Returns the percent when the line gave one
    // (for the caller to relay), else -1.
    static double progressLine(Job& job, const char* line, MediumInfo* medium);
    // A placeholder sector: the text of its 702 line and the file's size.
    static bool placeholder(const char* sector, std::string& text, long long& size);

    static constexpr int kSectorSize = 2048;
    static constexpr int kLineTimeout = 120;
    // The pipe the image comes through when it goes to standard output (into
    // cdrecord or to createImage): large enough that the builder seldom waits
    // for its reader.
    static constexpr int kImagePipeSize = 1024 * 1024;
};
