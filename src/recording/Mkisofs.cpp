/*
 * Assembles the mkisofs command line for a job, starts the tool and interprets its output.
 * setupFor gathers configuration, job options and medium state into a Setup; startMkisofs swaps in
 * an ImageTree if the data holds links, turns the Setup into arguments and starts the process. Two
 * runs build on that: run_mkisofs works for the writer and updates its status entry, while
 * createISOImage sends the image to the client in framed batches. The ImageTree returned by
 * startMkisofs has to outlive the process, since its destructor deletes the files being read.
 * Failures leave as thrown Exception pointers.
 */
#include "recording/Mkisofs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/Version.h"
#include "protocol/Connection.h"
#include "protocol/Edition.h"
#include "protocol/ExportDirectory.h"
#include "protocol/Job.h"
#include "protocol/MediumInfo.h"
#include "protocol/NameRules.h"
#include "protocol/RecordingTools.h"
#include "protocol/Session.h"
#include "protocol/TimeText.h"
#include "protocol/WriterStatus.h"
#include "recording/FramedImageReader.h"
#include "recording/ProgressHint.h"
#include "recording/ToolRun.h"

namespace {

// ISO 9660 reserves 32 bytes for the volume identifier and 128 each for publisher and preparer;
// longer texts are cut to these lengths.
constexpr size_t kMaxVolumeID = 32;
constexpr size_t kMaxFieldText = 128;

std::string withoutTrailingSlashes(std::string path) {
    // Stops at one character, so "/" stays "/" while "/data//" becomes "/data".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool pathExists(const std::string& path) {
    struct stat st;
    // lstat also counts a dangling link as existing.
    return lstat(path.c_str(), &st) == 0;
}

// The boot options for a boot image given by the client.
void addBootImage(Process& process, const Mkisofs::Setup& setup) {
    const std::string& boot = setup.bootImage;
    process.addArg("-eltorito-boot");
    process.addArg("%s", boot.c_str());
    size_t slash = boot.rfind('/');
    // The boot catalog goes beside the boot image: "boot/disk.img" gives "boot/boot.cat".
    std::string directory = slash == std::string::npos || slash == 0 ? "/" : boot.substr(0, slash);
    process.addArg("-eltorito-catalog");
    process.addArg("%s/boot.cat", directory.c_str());
    struct stat st;
    const std::string file = setup.dataDirectory + "/" + boot;
    // stat follows links, so a linked boot image is measured by its content. An unreadable one
    // gets -1 and ends up with "-no-emul-boot" below.
    const long long size = stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    // Floppy images need no emulation option.
    if (size == 1228800 || size == 1474560 || size == 2949120)
        return;
    // From 10 MB (10485760 bytes) upwards the image is treated as a hard disk, below that as plain
    // boot code. The three floppy sizes, 1200, 1440 and 2880 KB, have returned already.
    process.addArg(size >= 10485760 ? "-hard-disk-boot" : "-no-emul-boot");
}

// Copies the system's isolinux.bin over a missing or linked one.
void provideIsolinuxBinary(const std::string& target, const Mkisofs::Setup& setup) {
    struct stat st;
    const bool present = lstat(target.c_str(), &st) == 0;
    // A real file brought along in the session is kept. A link is replaced, because the boot file
    // gets written to and the write would go through to the link's target.
    if (present && !S_ISLNK(st.st_mode))
        return;
    for (const std::string& source : setup.isolinuxSources) {
        // The first source that opens is used and the rest are not tried. If none opens, an
        // existing link stays in place and addIsolinux then adds no boot options.
        FILE* in = fopen(source.c_str(), "rbe");
        if (!in)
            continue;
        std::vector<char> data;
        char piece[65536];
        size_t n;
        while ((n = fread(piece, 1, sizeof piece, in)) > 0)
            data.insert(data.end(), piece, piece + n);
        fclose(in);
        // Removes the link itself, not the file it names. It has to go first, as O_EXCL refuses an
        // existing name.
        if (present)
            unlink(target.c_str());
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return;
        ssize_t written = write(fd, data.data(), data.size());
        close(fd);
        Log::instance().logf(5, "boot: %s %ld of %ld bytes", target.c_str(),
                             static_cast<long>(written), static_cast<long>(data.size()));
        return;
    }
}

// An isolinux set-up in the data directory: its boot options.
void addIsolinux(Process& process, const Mkisofs::Setup& setup) {
    std::string directory = setup.dataDirectory + "/isolinux";
    std::string prefix;
    // The fallback depends on the directory alone: if "isolinux" exists without a configuration
    // file, "boot/isolinux" is not looked at.
    if (!pathExists(directory)) {
        directory = setup.dataDirectory + "/boot/isolinux";
        prefix = "boot/";
    }
    const std::string config = directory + "/isolinux.cfg";
    if (!pathExists(config))
        return;
    Log& log = Log::instance();
    log.logf(5, "boot: %s found", config.c_str());
    const std::string binary = directory + "/isolinux.bin";
    provideIsolinuxBinary(binary, setup);
    struct stat st;
    // Checked again after provideIsolinuxBinary, which returns nothing: the file may still be
    // missing or a link, and then the disc gets no boot options.
    if (lstat(binary.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return;
    // The file may have arrived read-only; the access test below shows whether the change was
    // enough.
    chmod(binary.c_str(), 0644);
    // The boot information table is written into the boot file.
    if (access(binary.c_str(), W_OK) != 0)
        return;
    log.logf(5, "boot: %s OK", binary.c_str());
    process.addArg("-b");
    // The path is relative to the data directory, which addArguments passes as ".", so it starts
    // with "isolinux/" or "boot/isolinux/".
    process.addArg("%sisolinux/isolinux.bin", prefix.c_str());
    process.addArg("-c");
    process.addArg("%sisolinux/boot.cat", prefix.c_str());
    process.addArgs("-no-emul-boot -boot-load-size 4 -boot-info-table");
}

int ownWriter() {
    // A negative index means no writer entry belongs to this process; returning it would let
    // callers index the writer tables with it.
    int own = WriterStatus::findOwnEntry();
    if (own < 0)
        throw new Exception("Internal error: Has no writer");
    return own;
}

}  // namespace

std::string Mkisofs::volumeIDText(const std::string& volumeID, bool hfs, time_t now) {
    std::string id = volumeID;
    // Without an ID the local time serves as one, for example "2024-05-01 09:30". The colon
    // separates path components in HFS, so it becomes "2024-05-01 09_30" there. An ID given by the
    // client keeps its colons.
    if (id.empty()) {
        struct tm local;
        localtime_r(&now, &local);
        char text[64];
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
        id = text;
        if (hfs)
            for (char& c : id)
                if (c == ':')
                    c = '_';
    }
    return id.substr(0, kMaxVolumeID);
}

std::string Mkisofs::publisherText(time_t jobStart, const std::string& user,
                                   const std::string& organization) {
    // A start time of 0 stands for a job not started yet, and the current time is used. The cut
    // applies to the whole text, so a long user name shortens or drops the organization.
    return (timetext::dateTime(jobStart == 0 ? time(nullptr) : jobStart) + ", User: " + user +
            ", Org: " + organization)
        .substr(0, kMaxFieldText);
}

std::string Mkisofs::preparerBase() {
    return std::string(version::kName) + version::kEdition + " " + version::kNumber;
}

void Mkisofs::addArguments(Process& process, const Setup& setup) {
    // The configured arguments come first and the paths last. Texts from the job or configuration
    // are passed through "%s", so that a percent sign in them is not taken for a format.
    process.addArgs(setup.mkisofsArgs.c_str());
    // The two boot set-ups exclude each other: a boot image named by the client keeps an isolinux
    // directory from being examined.
    if (!setup.bootImage.empty())
        addBootImage(process, setup);
    else
        addIsolinux(process, setup);
    if (setup.hfs)
        process.addArg("-hfs");
    if (setup.joliet)
        process.addArg("-joliet");
    process.addArg("-follow-links");
    process.addArg("-full-iso9660-filenames");
    if (setup.rockRidge)
        process.addArg("-rational-rock");
    process.addArg("-verbose");
    process.addArg("-gui");
    // Without -o mkisofs writes the image to its standard output, which startMkisofs then connects
    // to a pipe in the on-the-fly and client cases.
    if (!setup.imageOnTheFly && setup.mediumType.starts_with("CD-R") && !setup.imageFile.empty()) {
        process.addArg("-o");
        process.addArg("%s", setup.imageFile.c_str());
    }
    process.addArg("-volid");
    process.addArg("%s", volumeIDText(setup.volumeID, setup.hfs, setup.now).c_str());
    process.addArg("-preparer");
    process.addArg("%s", setup.preparer.substr(0, kMaxFieldText).c_str());
    process.addArg("-publisher");
    process.addArg("%s", setup.publisher.substr(0, kMaxFieldText).c_str());
    // -C takes the start of the last session and the next writable address, so that the new
    // session's block numbers fit its place on the disc. Without a positive address the image is
    // laid out as a first session.
    if (setup.nextWritableAddress > 0 && setup.mediumType.starts_with("CD-R") &&
        !setup.devArg.empty()) {
        process.addArg("-C");
        process.addArg("%d,%d", setup.lastSessionStart, setup.nextWritableAddress);
        if (!setup.blankTOC && !setup.hideContents) {
            // The earlier sessions' files stay visible in the new directory.
            process.addArg("-M");
            process.addArg("%s", setup.devArg.c_str());
        }
    }
    // mkisofs merges the contents of several paths into the root of the disc, so these files
    // appear beside the session's own.
    if (!setup.defaultFilesDir.empty()) {
        const std::string extra = withoutTrailingSlashes(setup.defaultFilesDir);
        if (pathExists(extra))
            process.addArg("%s", extra.c_str());
    }
    process.addArg(".");
}

Mkisofs::Setup Mkisofs::setupFor(Job& job, bool withWriter) {
    // Holding the shared pointer keeps this configuration alive until the function returns, even
    // if a new one becomes current.
    std::shared_ptr<const Config> config = Config::current();
    Setup setup;
    const std::vector<std::string> tracks = job.session().trackPaths();
    if (tracks.empty())
        throw new Exception("empty session");
    // The data track is the first track. Trailing slashes go because file names are appended with
    // a slash of their own.
    setup.dataDirectory = withoutTrailingSlashes(tracks.front());
    setup.mkisofsArgs = config->active().mkisofsArgs().str();
    const Options& options = job.options;
    setup.bootImage = options.bootImage;
    setup.hfs = options.hfs != 0;
    setup.joliet = options.joliet != 0;
    setup.rockRidge = options.rockRidge != 0;
    setup.blankTOC = options.blankTOC != 0;
    setup.hideContents = options.hideContents != 0;
    setup.volumeID = options.volumeID;
    setup.preparer = job.edition().preparerText(job, preparerBase());
    setup.publisher = publisherText(job.jobStartTime.load(), NameRules::shown(job.owner.userId),
                                    config->organization.str());
    setup.defaultFilesDir = config->active().defaultFilesDir().str();
    setup.now = time(nullptr);
    if (!withWriter) {
        // The image goes to the client: no multisession, no image file.
        setup.imageOnTheFly = true;
        setup.mediumType = options.medium.empty() ? "CD-R" : options.medium;
        return setup;
    }
    const int writer = ownWriter();
    MediumInfo& medium = WriterStatus::at(writer).medium;
    // A negative address means not known yet. It is looked up just for CD-R media that are not
    // known to be blank; the values are copied into the Setup afterwards, so this has to stay
    // ahead of the assignments below.
    if ((medium.lastSessionStart.load() < 0 || medium.nextWritableAddress.load() < 0) &&
        medium.blank.load() != 1 && medium.getMediumType().starts_with("CD-R"))
        job.tools().readMsinfo();
    setup.imageOnTheFly = config->imageOnTheFly;
    setup.mediumType = medium.getMediumType();
    setup.lastSessionStart = medium.lastSessionStart;
    setup.nextWritableAddress = medium.nextWritableAddress;
    setup.devArg = config->writers[writer].devArg.str();
    setup.imageFile = config->writers[writer].imageFile.str();
    return setup;
}

ImageTree Mkisofs::startMkisofs(Job& job, Process& process, bool withWriter) {
    Setup setup = setupFor(job, withWriter);
    // Without a boot image of the client's, the builder writes into the
    // isolinux boot file: the tree holds copies of those.
    const std::vector<std::string> copies =
        setup.bootImage.empty()
            ? std::vector<std::string>{"isolinux/isolinux.bin", "boot/isolinux/isolinux.bin"}
            : std::vector<std::string>{};
    // Has to precede addArguments: the isolinux handling there replaces and changes files, which
    // must happen in the tree when there is one.
    ImageTree tree =
        ImageTree::build(setup.dataDirectory, job.session().directory(),
                         ExportDirectory(Config::current()->active().exportDir().str()), copies);
    if (tree.built())
        setup.dataDirectory = tree.path();
    const std::string logName = job.toolLogName();
    process.setLogFile(logName.c_str());
    addArguments(process, setup);
    process.logCommandLine();
    // The image needs a pipe of its own when it goes to the client or straight to a CD writer;
    // otherwise it would mix with the messages.
    const bool separate =
        !withWriter || (setup.imageOnTheFly && setup.mediumType.starts_with("CD-R"));
    if (separate)
        process.setOutputPipeSize(kImagePipeSize);
    process.start(setup.dataDirectory.c_str(), separate);
    // The caller must keep the tree until the process has ended.
    return tree;
}

double Mkisofs::progressLine(Job& job, const char* line, MediumInfo* medium) {
    int extents;
    // Comes from -print-size or the verbose messages and is a count of 2048-byte sectors. It is no
    // progress figure, hence -1.
    if (sscanf(line, "Total extents scheduled to be written = %d", &extents) == 1) {
        if (medium)
            medium->imageSizeSectors = extents;
        return -1;
    }
    const char* p = line;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9')
        return -1;
    char* rest;
    // The character behind the number decides: " 45.20% done" returns 45.2, "1000 extents written"
    // stores 2000 KB, and a number followed by another text is sent as a KByte hint. The doubling
    // turns 2048-byte extents into kilobytes. `medium` may be null, and then nothing is stored.
    const long n = strtol(p, &rest, 10);
    if (strncmp(rest, " extents written", 16) == 0) {
        if (medium)
            medium->kilobytesWritten = static_cast<int>(2 * n);
        Log::instance().logf(3, "mkisofs extentsWritten = %ld MB", 2 * n / 1024);
    } else if (*rest == ' ') {
        job.sendLinef("HINT", "KByte %ld", 2 * n);
    } else if (*rest == '.') {
        float percent = 0;
        if (sscanf(p, "%f", &percent) == 1)
            return percent;
    }
    return -1;
}

void Mkisofs::run_mkisofs(Job& job) {
    std::shared_ptr<const Config> config = Config::current();
    const int writer = ownWriter();
    WriterStatus& entry = WriterStatus::at(writer);
    entry.percentDone = 0;
    entry.state = WriterStatus::kCreatingImage;
    // The track path just serves the log line; an empty session is rejected in setupFor.
    std::optional<std::string> track;
    if (job.hasSession()) {
        const std::vector<std::string> tracks = job.session().trackPaths();
        if (!tracks.empty())
            track = tracks.front();
    }
    Log::instance().logf(2, "Server::run_mkisofs %s", track ? track->c_str() : "");

    // Declared before the process, so it is destroyed after it, also when an exception unwinds the
    // function.
    ImageTree tree;
    Process process(config->toolPath("mkisofs").cstr());
    if (config->imageOnTheFly)
        process.addArg("-print-size");
    tree = startMkisofs(job, process, true);
    ToolRun run(process);
    run.setTimeout(kLineTimeout);
    run.onProgress([&](double percent) {
        ProgressHint::send(job, percent, ProgressHint::Form::Fraction, &entry);
    });
    run.onLine([&](const char* line) {
        job.sendLinef("MKISOFS", "%s", line);
        const double percent = progressLine(job, line, &entry.medium);
        // progressLine marks lines without a percentage by -1, so 0 is a valid figure here.
        if (percent >= 0)
            run.progress(percent);
        return ToolRun::Next::Continue;
    });
    if (run.run() == ToolRun::Ending::TimedOut)
        throw new Exception("mkisofs timeout");
    // Checked after the timeout, as a run can end in time and still have failed.
    if (process.getResult() != 0)
        throw new Exception("can't make CD-image");
}

std::string Mkisofs::failureText(int result) {
    return "can't make CD-image (mkisofs " + Process::describeResult(result) + ")";
}

bool Mkisofs::placeholder(const char* sector, std::string& text, long long& size) {
    // A placeholder sector reads "///... ", size, blank, name, blank, "*". For "///... 1234
    // docs/a.txt *" the size is 1234 and the text "1234 docs/a.txt".
    if (memcmp(sector, "///... ", 7) != 0)
        return false;
    const char* begin = sector + 7;
    // The search is bounded because a sector has no terminating null. Testing for an empty range
    // comes before end[-1] is read.
    const char* end = static_cast<const char*>(memchr(begin, '*', kSectorSize - 7));
    if (!end || end == begin || end[-1] != ' ')
        return false;
    char* afterNumber;
    // The asterisk found above stops the conversion within the sector at the latest. `size` may be
    // changed even when false is returned, `text` is not.
    size = strtoll(begin, &afterNumber, 10);
    if (afterNumber == begin || *afterNumber != ' ' || size < 0)
        return false;
    text.assign(begin, end - 1);
    return true;
}

void Mkisofs::createISOImage(Job& job) {
    std::shared_ptr<const Config> config = Config::current();
    std::optional<std::string> track;
    if (job.hasSession()) {
        const std::vector<std::string> tracks = job.session().trackPaths();
        if (!tracks.empty())
            track = tracks.front();
    }
    Log& log = Log::instance();
    log.logf(2, "Server::createISOImage() %s", track ? track->c_str() : "");
    // The client's progress display expects these states.
    job.sendLine("HINT", "writer reserved");
    job.sendLine("HINT", "CD detected");
    job.sendLine("HINT", "making image");

    // The order of declaration matters: the reader below uses the process's output descriptor and
    // is destroyed first, then the process, then the tree.
    ImageTree tree;
    Process process(config->toolPath("mkisofs").cstr());
    tree = startMkisofs(job, process, false);

    // The image is read and framed on a thread of its own; this one sends.
    FramedImageReader image(process.outputFd(), config->active().transferLimitMB());
    ToolRun run(process);
    run.setTimeout(kLineTimeout);
    run.onProgress([&](double percent) { ProgressHint::send(job, percent); });
    // The builder's messages go to the client as they come; the image ends
    // the run, whatever the messages still do.
    run.onLine(
        [&](const char* line) {
            job.sendLinef("MKISOFS", "%s", line);
            float percent;
            char tail;
            if (sscanf(line, "%f%c", &percent, &tail) >= 1)
                run.progress(static_cast<double>(percent));
            return ToolRun::Next::Continue;
        },
        false);
    run.watch(
        image.readyFd(),
        [&] {
            // Takes all events that are ready, in order, so sectors and placeholder lines reach
            // the client in the sequence of the image.
            for (FramedImageReader::Event event; image.take(event);) {
                switch (event.kind) {
                    case FramedImageReader::Event::Kind::Batch:
                        if (!job.sendFramed(event.batch.bytes.get(), event.batch.size))
                            throw new Exception("Unexpected end of outStream");
                        // Returned after sending, so that the reader can fill the same buffer
                        // again; it must not be touched from here on.
                        image.giveBack(std::move(event.batch));
                        break;
                    case FramedImageReader::Event::Kind::Placeholder:
                        job.sendCode(702, event.text, 10);
                        break;
                    case FramedImageReader::Event::Kind::Stop:
                        // The reader's own error, carried over from its thread and thrown here,
                        // where it ends the run. The "%s" keeps percent signs in the text literal.
                        throw new Exception("%s", event.text.c_str());
                    case FramedImageReader::Event::Kind::End:
                        // Everything before the end has been sent by now, as the loop handles
                        // events one after the other.
                        return ToolRun::Next::Finish;
                }
            }
            return ToolRun::Next::Continue;
        },
        nullptr, true);
    if (run.run() == ToolRun::Ending::TimedOut)
        throw new Exception("mkisofs timeout");
    const long long sectors = image.sectors();
    log.logf(3, "sectors = %lld", sectors);
    // The end of the stream is the end of the image only when the builder
    // says so: one that was killed or gave up leaves a short image behind.
    const int result = process.getResult();
    if (result != 0) {
        log.logf(1, "result of mkisofs = %d", result);
        throw new Exception("%s", failureText(result).c_str());
    }
    log.log(3, "image complete");
    // Reached after the image has been sent and the builder has returned 0; a failure above
    // throws, so the client gets no success reply for a partial image.
    job.replyOK("cdrecord success");
}
