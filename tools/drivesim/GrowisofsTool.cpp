/*
 * Plays the growisofs command line against a simulated DVD drive. run() turns the arguments into a
 * Request and finds the drive that owns the named node; write() does the burn. There, the pending
 * faults and the tray are settled under the drive's lock, the start block is chosen, and a Source
 * supplies a descriptor that FeedBuffer's reader thread drains at the simulated writing speed. The
 * bytes go straight into the disc file, but the track list changes only in the commit step near
 * the end, which updates the stored state. Messages and exit statuses follow growisofs, so a front
 * end can parse them as usual.
 */
#include "GrowisofsTool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Console.h"
#include "DiscFile.h"
#include "DriveStore.h"
#include "FeedBuffer.h"
#include "IsoVolume.h"
#include "RunLog.h"
#include "SimClock.h"
#include "StopSignal.h"
#include "Text.h"

namespace drivesim {

namespace {

constexpr int64_t kBlock = 2048;
constexpr double kBlocksPerSecondAt1x = 1385000.0 / 2048;  // DVD 1x
constexpr size_t kRingBufferBytes = 32 * 1024 * 1024;       // growisofs' ring buffer
constexpr size_t kUnitBufferBytes = 2 * 1024 * 1024;        // the drive's buffer

// growisofs ends with 128 + errno for a failure it diagnosed itself.
int fatal(int error) {
    // The OR equals a sum for any errno below 128: ENOENT (2) gives 130 and ENOSPC (28) gives 156.
    return 0x80 | error;
}

void say(const std::string& text) {
    Console::err(text + "\n");
}

// DVDs are written in 32 KB units of 16 blocks, so a grown session has to start on such a
// boundary: 1000 becomes 1008, while 1008 stays.
int64_t roundUp16(int64_t block) {
    return (block + 15) / 16 * 16;
}

// Where the data come from: a file, zeros, or the image builder's output.
class Source {
public:
    virtual ~Source() = default;
    // Fills `buffer` with up to `count` bytes; fewer only at the end.
    virtual size_t read(char* buffer, size_t count) = 0;
    // The descriptor the data come from, and what was read of it already.
    virtual int descriptor() const = 0;
    // A source that has consumed part of its descriptor must return those bytes here, because a
    // pipe cannot be read twice and the feed buffer would otherwise start in the middle of the
    // image.
    virtual std::string takeHead() { return ""; }
};

class FileSource : public Source {
public:
    explicit FileSource(int descriptor) : fd(descriptor) {}
    ~FileSource() override { close(fd); }
    size_t read(char* buffer, size_t count) override {
        return StopSignal::readFull(fd, buffer, count);
    }
    int descriptor() const override { return fd; }

private:
    int fd;
};

class ZeroSource : public Source {
public:
    ZeroSource() : fd(open("/dev/zero", O_RDONLY | O_CLOEXEC)) {}
    ~ZeroSource() override {
        if (fd >= 0)
            close(fd);
    }
    size_t read(char* buffer, size_t count) override {
        memset(buffer, 0, count);
        return count;
    }
    int descriptor() const override { return fd; }

private:
    int fd;
};

// A running image builder; what was read ahead (the volume descriptors) is
// handed out first.
class BuilderSource : public Source {
public:
    // Owns both the child process and the read end of its pipe until finish() or the destructor
    // releases them.
    BuilderSource(pid_t child, int pipe) : pid(child), fd(pipe) {}
    ~BuilderSource() override {
        if (fd >= 0)
            close(fd);
        // Reached with a live pid when write() leaves early, for example because the image is too
        // big. The child is ended and reaped so that it neither runs on nor stays a zombie; after
        // finish() the pid is -1 and nothing happens here.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string readAhead(size_t count) {
        head.resize(count);
        // The second resize cuts the buffer to what really arrived, so a builder that died early
        // leaves a short or empty head.
        head.resize(StopSignal::readFull(fd, head.data(), count));
        return head;
    }
    size_t read(char* buffer, size_t count) override {
        size_t done = 0;
        if (headPos < head.size()) {
            done = std::min(count, head.size() - headPos);
            memcpy(buffer, head.data() + headPos, done);
            headPos += done;
        }
        return done + StopSignal::readFull(fd, buffer + done, count - done);
    }
    int descriptor() const override { return fd; }
    std::string takeHead() override {
        // Moving headPos to the end makes sure the same bytes are not handed out a second time.
        std::string rest = head.substr(std::min(headPos, head.size()));
        headPos = head.size();
        return rest;
    }
    // The builder's exit status (after the end of its output).
    int finish() {
        // The pipe is closed before waiting. A builder still writing then gets a broken pipe
        // instead of blocking on a full one, which would make waitpid() wait for ever.
        close(fd);
        fd = -1;
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        // A builder killed by a signal is reported as a shell would do it: SIGTERM (15) becomes
        // 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid;
    int fd;
    std::string head;
    size_t headPos = 0;
};

}  // namespace

// An empty MKISOFS counts as unset. The name may lack a directory, since both popen() and execvp()
// search PATH.
std::string GrowisofsTool::builderPath() {
    const char* configured = getenv("MKISOFS");
    return configured && *configured ? configured : "genisoimage";
}

// Only the -Z and -M branches reach the target handling at the end of the loop body; the other
// options end in continue or return. Whatever is not recognized is kept, in order, for the image
// builder.
int GrowisofsTool::run(const std::vector<std::string>& args) {
    Request request;
    bool haveTarget = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        if (a == "-version" || a == "--version") {
            Console::out("* growisofs by <appro@fy.chalmers.se>, version 7.1,\n");
            std::string builder = builderPath();
            std::string versionLine;
            // Only the first line of the builder's own version text is wanted. Its error output is
            // dropped, so a missing builder just leaves the front-ending line out.
            if (FILE* pipe = popen((builder + " -version 2>/dev/null").c_str(), "r")) {
                char line[512];
                if (fgets(line, sizeof line, pipe))
                    versionLine = trim(line);
                pclose(pipe);
            }
            if (!versionLine.empty())
                Console::out("  front-ending to " + baseName(builder) + ": " + versionLine + "\n");
            return 0;
        }
        // The device may be a separate argument or attached, as in "-Z/dev/dvd=image.iso". A final
        // "-M" with nothing after it matches neither form, lands among the builder options and
        // ends in the missing-target message below.
        if ((a == "-Z" || a == "-M") && i + 1 < args.size()) {
            request.append = a == "-M";
            a = args[++i];
        } else if ((startsWith(a, "-Z") || startsWith(a, "-M")) && a.size() > 2) {
            request.append = a[1] == 'M';
            a = a.substr(2);
        } else if (a == "-dry-run") {
            request.dryRun = true;
            continue;
        } else if (startsWith(a, "-speed=")) {
            // A value that is not a number becomes 0, which write() takes as no wish, so the
            // highest possible speed is used.
            request.speed = static_cast<int>(parseInteger(a.substr(7)).value_or(0));
            continue;
        } else if (a == "-overburn") {
            request.overburn = true;
            continue;
        } else if (a == "-dvd-compat") {
            request.dvdCompat = true;
            continue;
        } else if (a == "-dvd-video") {
            // This option has two effects: the disc is closed after writing, and the builder gets
            // the option as well to lay out a video image.
            request.dvdCompat = true;
            request.mkisofsOptions.push_back(a);
            continue;
        } else if (startsWith(a, "-use-the-force-luke")) {
            if (a == "-use-the-force-luke")
                request.forceAll = true;
            // With a list such as "=notray,dummy" the known items are switched on one by one and
            // unknown ones are ignored; only the bare option sets forceAll.
            size_t eq = a.find('=');
            if (eq != std::string::npos)
                for (const std::string& item : split(a.substr(eq + 1), ',')) {
                    if (item == "notray")
                        request.notray = true;
                    if (item == "dummy")
                        request.dummy = true;
                }
            continue;
        } else if (a == "-poor-man" || a == "-quiet") {
            // Accepted so that existing command lines work, but neither acted on nor passed to the
            // builder.
            continue;
        } else {
            request.mkisofsOptions.push_back(a);
            continue;
        }
        // a is the target: DEV or DEV=SOURCE
        size_t eq = a.find('=');
        // The split is at the first equals sign, so "/dev/dvd=a=b.iso" names the source "a=b.iso".
        // Without one, substr() takes the whole argument and the source stays empty, which selects
        // the image builder.
        request.node = a.substr(0, eq);
        if (eq != std::string::npos)
            request.source = a.substr(eq + 1);
        haveTarget = true;
    }
    if (!haveTarget) {
        say("growisofs: previous \"session\" device is not specified, do use -M or -Z option");
        return 1;
    }
    std::optional<std::string> name = store.findByDevice(request.node);
    // findByDevice() also accepts SCSI addresses such as "0,0,0", which growisofs does not; the
    // slash test lets only node paths through.
    if (!name || request.node.find('/') == std::string::npos) {
        if (!request.source.empty())
            say(":-( \"" + request.node + "=" + request.source +
                "\": unexpected errno:No such file or directory");
        else
            say(":-( unable to open64(\"" + request.node +
                "\",O_RDONLY): No such file or directory");
        return fatal(ENOENT);
    }
    return write(request, *name);
}

// Works on a snapshot of the drive taken at the start. The lock is held just for the two updates,
// not during the long write, so other tools can look at or change the drive meanwhile; commit has
// to allow for that.
int GrowisofsTool::write(const Request& request, const std::string& driveName) {
    const std::string& node = request.node;
    bool hang = false, busy = false, senseError = false, silent = false;
    double silentSeconds = 660;
    DriveState drive = store.update(driveName, [&](DriveState& d) {
        // A busy unit is not opened: the faults of a run that opens it stay.
        busy = d.takeFault("busy").has_value();
        if (busy)
            return;
        hang = d.takeFault("hang").has_value();
        senseError = d.takeFault("sense-error").has_value();
        if (auto arg = d.takeFault("silent-fixation")) {
            silent = true;
            // An argument that is not a number leaves the default of 660 seconds in place.
            if (auto v = parseNumber(*arg))
                silentSeconds = *v;
        }
        // trayOpen is cleared before settle() runs, so the autoloader sees a closed tray: it may
        // fill an empty drive but does not swap out a written disc that the user wants to append
        // to.
        if (d.trayOpen) {  // opening the device closes the tray
            d.trayOpen = false;
            store.noteTrayClosed(d);
        }
        store.settle(d);
    });
    if (busy) {
        say(":-( unable to open64(\"" + node + "\",O_RDONLY): Device or resource busy");
        return fatal(EBUSY);
    }
    if (hang)
        StopSignal::hang();
    // readyAtMs is a point in time in milliseconds, so a drive that has been ready for long gives
    // a negative wait and no sleep.
    int64_t wait = drive.readyAtMs - SimClock::nowMs();
    if (wait > 0)
        usleep(static_cast<useconds_t>(wait * 1000));

    const MediumType* type = drive.type();
    // Covers an empty drive, CDs, read-only DVDs and media this drive cannot write. With no known
    // medium type, the profile is printed as 0.
    if (!type || !type->dvd || !type->recordable || !drive.canWrite(drive.medium)) {
        say(strf(":-( %s: media is not recognized as recordable DVD: %X", node.c_str(),
                 type ? type->profile : 0));
        return fatal(124);  // EMEDIUMTYPE
    }
    const bool overwritable = drive.isOverwritable();
    // start is the first block to be written and stays 0 for -Z; lastStart only matters to the
    // builder's -C option.
    int64_t start = 0, lastStart = 0;
    if (request.append) {
        if (!request.source.empty()) {
            say(":-( -M and an image to write (" + request.source + ") do not go together");
            return 1;
        }
        // An overwritable disc without tracks may be formatted or zeroed, but it holds no file
        // system that could grow.
        if (drive.isBlank() || (overwritable && drive.tracks.empty())) {
            say(":-( unable to pread64(2) primary volume descriptor: Input/output error");
            say("    you most likely want to use -Z option.");
            return fatal(EIO);
        }
        if (drive.closed && !overwritable) {
            say(":-( " + node + ": media is not appendable");
            return fatal(ENOSPC);
        }
        // Overwritable media have no real sessions. The new data go behind the existing file
        // system, whose size comes from its volume descriptor, or from the track list when there
        // is no readable volume: 1000 blocks used means starting at 1008.
        if (overwritable) {
            DiscFile disc(drive.node, false);
            auto volume = IsoVolume::read(disc, 0);
            lastStart = 16;
            start = roundUp16(volume ? volume->volumeBlocks() : drive.usedEnd());
        } else {
            lastStart = drive.lastSessionStart();
            start = drive.nextWritable();
        }
    } else if (!overwritable && !drive.isBlank() && !drive.isErasable()) {
        // Only written write-once media end up here. A written sequential DVD-RW passes, and
        // commit drops its old tracks.
        say(":-( " + node + ": media is not blank, -Z is not possible on written " + drive.medium +
            " media");
        return fatal(ENOSPC);
    }
    // Counted from the start block, so for an append the existing data are already subtracted;
    // never negative, even on an overfull disc.
    const int64_t freeBlocks = std::max<int64_t>(0, drive.capacity - start);
    int speed =
        request.speed > 0 ? std::min(request.speed, drive.maxWriteSpeed()) : drive.maxWriteSpeed();

    // The command growisofs announces, and the data source.
    std::vector<std::string> options;
    std::string program = builderPath();
    std::string command;
    if (!request.source.empty()) {
        // seek counts 32 KB output blocks, hence the division: start block 1008 is shown as
        // seek=63.
        command = strf("builtin_dd if=%s of=%s obs=32k seek=%lld", request.source.c_str(),
                       node.c_str(), static_cast<long long>(start / 16));
    } else {
        if (request.append)
            options = {
                "-C",
                strf("%lld,%lld", static_cast<long long>(lastStart), static_cast<long long>(start)),
                "-M", "/dev/fd/3"};
        options.insert(options.end(), request.mkisofsOptions.begin(), request.mkisofsOptions.end());
        command = program + " " + join(options, " ") +
                  strf(" | builtin_dd of=%s obs=32k seek=%lld", node.c_str(),
                       static_cast<long long>(start / 16));
    }
    // Only -Z over a used overwritable disc gets the warning. It changes the wording and the
    // stream the command is announced on, and the write still goes ahead.
    bool carriesIso = false;
    if (!request.append && overwritable && !drive.tracks.empty() && !request.forceAll) {
        DiscFile disc(drive.node, false);
        carriesIso = IsoVolume::read(disc, 0).has_value();
    }
    if (carriesIso) {
        say("WARNING: " + node + " already carries isofs!");
        say("About to execute '" + command + "'");
    } else {
        Console::out("Executing '" + command + "'\n");
    }

    std::unique_ptr<Source> source;
    // A non-owning view of source. It is set only when a builder runs, and from there on it also
    // marks that the final size is not yet known.
    BuilderSource* builder = nullptr;
    int64_t toWrite = -1;  // blocks; for the image builder an estimate
    if (request.source == "/dev/zero") {
        source = std::make_unique<ZeroSource>();
        // Appending from a named source was refused above, so start is 0 here and the zeros cover
        // the whole capacity.
        toWrite = freeBlocks;
    } else if (!request.source.empty()) {
        const std::string& path = request.source;
        // The source may be the node of another simulated drive. Its length then comes from that
        // drive's readable blocks, not from the size of the node file, and an empty or open drive
        // fails as a real one would.
        if (auto other = store.findByDevice(path); other && path.find('/') != std::string::npos) {
            DriveState master = store.load(*other);
            if (!master.hasMedium() || master.trayOpen) {
                say(":-( unable to open64(\"" + path + "\",O_RDONLY): No medium found");
                return fatal(123);  // ENOMEDIUM
            }
            toWrite = master.readableEnd();
        }
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Saved first, since printing the message could change errno before it is used for the
            // exit status.
            int error = errno;
            say(":-( unable to open64(\"" + path + "\",O_RDONLY): " + strerror(error));
            return fatal(error);
        }
        struct stat st;
        fstat(fd, &st);
        // Rounded up to whole blocks: a file of 2049 bytes needs two. A size already taken from a
        // drive is kept.
        if (toWrite < 0)
            toWrite = (st.st_size + kBlock - 1) / kBlock;
        source = std::make_unique<FileSource>(fd);
        // The dry run ends only after the open, so an unreadable source is still reported.
        if (request.dryRun)
            return 0;
    } else {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error(strerror(errno));
        // Opened without O_CLOEXEC on purpose of inheritance: if the number were already 3, dup2()
        // in the child would do nothing and the flag would close the descriptor at exec.
        int previous = request.append ? open(drive.node.c_str(), O_RDONLY) : -1;
        pid_t pid = fork();
        if (pid < 0)
            throw std::runtime_error(strerror(errno));
        if (pid == 0) {
            // Standard output is set before descriptor 3, as the pipe's write end might itself
            // have that number and be replaced. dup2() also clears the close-on-exec flag on the
            // copy.
            dup2(request.dryRun ? open("/dev/null", O_WRONLY) : pipeFds[1], 1);
            if (previous >= 0)
                dup2(previous, 3);  // the previous session for -M /dev/fd/3
            std::vector<char*> argv;
            argv.push_back(program.data());
            for (std::string& o : options)
                argv.push_back(o.data());
            argv.push_back(nullptr);
            execvp(program.c_str(), argv.data());
            say(":-( unable to execute " + program + ": " + strerror(errno));
            // Reached only when execvp() fails. _exit() keeps the child from running the exit
            // handlers and flushing the stdio buffers copied from the parent.
            _exit(fatal(errno));
        }
        // While the parent held this write end open, the reader would never see the end of the
        // image.
        close(pipeFds[1]);
        if (previous >= 0)
            close(previous);
        auto running = std::make_unique<BuilderSource>(pid, pipeFds[0]);
        builder = running.get();
        source = std::move(running);
        if (request.dryRun)
            return builder->finish();
        // growisofs learns the size from the primary volume descriptor. An
        // image for a later session may state its size counted from block 0
        // or from the session's first block.
        std::string head = builder->readAhead(32 * kBlock);
        auto volume = IsoVolume::volumeBlocksIn(head);
        if (!volume) {
            // No volume descriptor within the first 64 KB means no usable image. The builder's own
            // status is passed on, or 1 if it claims success.
            int status = builder->finish();
            say(":-( " + program + " has failed: " + std::to_string(status));
            return status ? status : 1;
        }
        // With start at 1008, a stated size of 1500 is over 1040 and so counts from block 0,
        // leaving 492 to write; a stated 492 is taken as it is.
        toWrite = *volume > start + 32 ? *volume - start : *volume;
    }
    // Only a dry run with /dev/zero still gets here; the other sources have returned above.
    if (request.dryRun)
        return 0;
    if (toWrite > freeBlocks && !request.overburn) {
        say(strf(":-( %s: %lld blocks are free, %lld to be written!", node.c_str(),
                 static_cast<long long>(freeBlocks), static_cast<long long>(toWrite)));
        // If a builder is running, the destructor of source ends it on this return.
        return fatal(ENOSPC);
    }

    say(strf("%s: \"Current Write Speed\" is %.1fx1352KBps.", node.c_str(),
             static_cast<double>(speed)));
    SimClock clock(store.speedFactor());
    // Stays null for a dummy write, which then runs with full timing and output but stores no
    // bytes and commits nothing.
    std::unique_ptr<DiscFile> disc;
    if (!request.dummy)
        disc = std::make_unique<DiscFile>(drive.node, true);
    if (disc && request.source == "/dev/zero")
        disc->truncate(start * kBlock);  // zeros read back as zeros
    int64_t totalBytes = toWrite * kBlock;
    // At 8x this is about 5410 blocks, or 11.08 million bytes, per second of drive time.
    const double blocksPerSecond = kBlocksPerSecondAt1x * speed;
    std::string buffer(1024 * 1024, '\0');
    int64_t done = 0;
    int lastPercent = -1;
    bool failed = false;
    StopSignal::install();
    // growisofs' ring buffer and the drive's unit buffer between the source
    // and the disc. DVD writers never lose streaming: a dry buffer pauses
    // the write (lossless linking) until it has refilled.
    FeedBuffer::Settings feedSettings;
    feedSettings.fifoBytes = kRingBufferBytes;
    feedSettings.driveBufferBytes = kUnitBufferBytes;
    feedSettings.bytesPerSecond = blocksPerSecond * kBlock;
    feedSettings.speedFactor = clock.factor();
    feedSettings.burnfree = true;
    // A builder is read to the end of its output, the other sources up to totalBytes, as /dev/zero
    // has no end. feed is declared after source and so destroyed first, which joins the reader
    // thread before the descriptor is closed.
    FeedBuffer feed(source->descriptor(), builder ? -1 : totalBytes, feedSettings,
                    source->takeHead());
    feed.prefill();
    // Progress goes to standard output, diagnostics to standard error.
    auto progress = [](const std::string& line) { Console::out(line + "\n"); };
    progress(strf("%10lld/%lld ( 0.0%%) @0x, remaining ??:?? RBU 100.0%% UBU   0.0%%", 0LL,
                  static_cast<long long>(totalBytes)));
    while (builder || done < totalBytes) {
        size_t chunk =
            builder ? buffer.size()
                    : static_cast<size_t>(std::min<int64_t>(buffer.size(), totalBytes - done));
        size_t got = 0;
        // With burnfree set, take() does not report an underrun, and the end of the input shows as
        // a short count. After a stop, the piece in hand is dropped and not counted in done.
        if (feed.take(buffer.data(), chunk, got) == FeedBuffer::Take::Stopped ||
            StopSignal::requested())
            break;
        if (builder) {
            if (got == 0)
                break;  // the image is complete
            // The size from the volume descriptor is an estimate; a builder that sends more, such
            // as padding, raises the total so that progress does not pass 100 percent.
            if (done + static_cast<int64_t>(got) > totalBytes)
                totalBytes = done + static_cast<int64_t>(got);
        } else if (got < chunk) {
            memset(buffer.data() + got, 0, chunk - got);  // a source shorter than announced
            got = chunk;
        }
        // The last piece is filled up with zeros to a whole block: 5000 bytes become 6144. The
        // buffer is itself a multiple of the block size, so the padding fits.
        memset(buffer.data() + got, 0, (got + kBlock - 1) / kBlock * kBlock - got);
        got = (got + kBlock - 1) / kBlock * kBlock;
        // The fault strikes on the piece that would cross 40 percent, before it is written, so
        // done and the reported address cover just the blocks that succeeded.
        if (senseError && done + static_cast<int64_t>(got) > totalBytes * 2 / 5) {
            say(strf(":-[ WRITE@LBA=%llxh failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error",
                     static_cast<unsigned long long>(start + done / kBlock)));
            failed = true;
            break;
        }
        if (disc && request.source != "/dev/zero")
            disc->write(start * kBlock + done, buffer.data(), got);
        done += static_cast<int64_t>(got);
        int percent = static_cast<int>(done * 1000 / std::max<int64_t>(1, totalBytes));
        // percent holds tenths, so 123 is 12.3 and a line appears when the whole percent changes.
        // The initial -1 divides to 0, which keeps anything below 1.0 quiet after the 0.0 line
        // already printed.
        if (percent / 10 != lastPercent / 10) {
            lastPercent = percent;
            double seconds = static_cast<double>((totalBytes - done) / kBlock) / blocksPerSecond;
            int rest = static_cast<int>(seconds);
            // The speed shown is the average since the first take, pauses included: 67627 blocks
            // in 10 drive seconds print as 10.0x. Without a clock the elapsed time is 0 and the
            // nominal speed is shown.
            double elapsed = feed.elapsedDriveSeconds();
            double shown = elapsed > 0 ? static_cast<double>(done / kBlock) / kBlocksPerSecondAt1x /
                                             elapsed
                                       : static_cast<double>(speed);
            progress(strf("%10lld/%lld (%4.1f%%) @%.1fx, remaining %d:%02d RBU %5.1f%% UBU %5.1f%%",
                          static_cast<long long>(done), static_cast<long long>(totalBytes),
                          percent / 10.0, shown, rest / 60, rest % 60,
                          static_cast<double>(feed.fifoPercent()),
                          static_cast<double>(feed.driveBufferPercent())));
        }
    }
    int64_t blocksDone = (done + kBlock - 1) / kBlock;
    const double nominalSeconds = static_cast<double>(blocksDone) / blocksPerSecond;
    const double measuredSeconds = feed.elapsedDriveSeconds();
    const FeedBuffer::Figures fed = feed.figures();
    // Nominal and measured seconds are logged side by side, so a feeder that could not keep up
    // shows as the gap between them.
    RunLog(store.root(), "feeding")
        .note(driveName, {"growisofs", strf("bytes=%lld", static_cast<long long>(done)),
                          strf("seconds=%.3f", measuredSeconds),
                          strf("nominalSeconds=%.3f", nominalSeconds), strf("speed=%d", speed),
                          strf("minFifo=%d", fed.minFillPercent),
                          strf("minBuffer=%d", fed.minDriveBufferPercent),
                          strf("empty=%lld", static_cast<long long>(fed.timesEmpty)),
                          strf("underruns=%d", fed.burnfreeUses),
                          failed ? "result=failed" : "result=ok"});
    if (failed) {
        say(":-( write failed: Input/output error");
    } else {
        // builtin_dd counts whole 32 KB output blocks.
        double average = measuredSeconds > 0 ? speed * nominalSeconds / measuredSeconds : speed * 0.97;
        // The average scales the chosen speed by nominal over measured time, capped at that speed:
        // 100 nominal seconds that took 125 at 8x print as 6.4x.
        Console::out(strf("builtin_dd: %lld*2KB out @ average %.1fx1352KBps\n",
                          static_cast<long long>(roundUp16(blocksDone)),
                          std::min<double>(average, speed)));
    }

    // Makes the written blocks part of the drive's state. It serves both a stopped and a finished
    // run, so it must cope with a partial image, and it does nothing for a dummy write or when no
    // block was written.
    auto commit = [&]() {
        if (!disc || blocksDone == 0)
            return;
        int64_t serial = drive.mediumSerial;
        store.update(driveName, [&](DriveState& d) {
            // The disc may have been swapped during the write. A different serial means the tracks
            // belong to a disc that is gone, and the new one is left alone.
            if (d.mediumSerial != serial)
                return;
            if (overwritable) {
                int64_t end = start + blocksDone;
                if (request.append) {
                    // Grow the file system: the new session's volume
                    // descriptors replace those at block 16.
                    DiscFile file(d.node, true);
                    // Copies the session's descriptors, at most 16 sectors, down to block 16,
                    // where readers and the next -M look for the volume. It stops at the first
                    // sector without the ISO 9660 mark.
                    for (int64_t i = 0; i < 16; ++i) {
                        std::string sector = file.readBlocks(start + 16 + i, 1);
                        unsigned char* p = reinterpret_cast<unsigned char*>(sector.data());
                        if (memcmp(p + 1, "CD001", 5) != 0)
                            break;
                        if (p[0] == 1 || p[0] == 2) {
                            // The volume size must now span everything from block 0. It is stored
                            // in both byte orders, low byte first from offset 80 and high byte
                            // first up to 87: 1500 (0x5DC) gives DC 05 00 00 00 00 05 DC.
                            uint32_t total = static_cast<uint32_t>(end);
                            for (int b = 0; b < 4; ++b) {
                                p[80 + b] = static_cast<unsigned char>(total >> (8 * b));
                                p[87 - b] = static_cast<unsigned char>(total >> (8 * b));
                            }
                        }
                        file.writeBlocks(16 + i, sector);
                        // Type 255 ends the descriptor set; it is tested after the copy so that
                        // the terminator is carried over too.
                        if (p[0] == 255)
                            break;
                    }
                }
                // An overwritable disc is kept as one track from block 0 to the new end, however
                // often it has grown. After zeros it has none, which is why a later -M is refused.
                d.tracks.clear();
                if (request.source != "/dev/zero") {
                    Track t;
                    t.length = end;
                    d.tracks.push_back(t);
                }
                d.formatted = true;
                d.closed = false;
            } else if (request.source == "/dev/zero" && d.isErasable()) {
                d.tracks.clear();  // a DVD-RW overwritten with zeros is as good as blank
                d.closed = false;
            } else {
                if (!request.append)
                    d.tracks.clear();  // -Z starts a rewritable disc anew
                Track t;
                // Counted before the new track is added, so a disc restarted by -Z gets session 1
                // and an append gets the next number.
                t.session = d.sessionCount() + 1;
                t.start = start;
                t.length = blocksDone;
                d.tracks.push_back(t);
                // A closed disc makes a later -M fail as not appendable.
                d.closed = request.dvdCompat || request.source == "/dev/zero";
            }
        });
    };
    if (StopSignal::requested()) {
        // What reached the disc is recorded before the signal is raised again, so the state
        // matches the bytes in the file. The finalizing steps are skipped.
        commit();
        StopSignal::reraise();
    }

    // Finalizing, as the medium needs it.
    std::vector<std::string> steps = {"flushing cache"};
    // Tested by name ahead of the general case, since DVD+RW is overwritable too but goes through
    // one step more.
    if (drive.medium == "DVD+RW") {
        steps.push_back("stopping de-icing");
        steps.push_back("writing lead-out");
    } else if (overwritable) {
        if (drive.medium != "DVD-RAM")
            steps.push_back("writing lead-out");
    } else if (startsWith(drive.medium, "DVD+R")) {
        steps.push_back("closing track");
        steps.push_back(request.dvdCompat ? "closing disc" : "closing session");
    } else {
        steps.push_back("updating RMA");
        steps.push_back(request.dvdCompat ? "closing disc" : "closing session");
    }
    for (const std::string& step : steps) {
        say(node + ": " + step);
        // Flushing takes 2 seconds on the simulated clock and every other step 8, so a DVD+RW
        // needs 18.
        clock.wait(step == "flushing cache" ? 2 : 8);
    }
    if (silent && !failed)
        clock.wait(silentSeconds);
    // Runs after the waits, so other tools see the old track list until finalizing is over. A
    // failed write is committed as well, with the blocks before the error.
    commit();
    if (builder) {
        // A builder can fail after a plausible start, and its status is known only now. The blocks
        // are already committed, but the run still reports the failure; after a write error the
        // status is ignored, as the closed pipe may have caused it.
        int status = builder->finish();
        if (status != 0 && !failed) {
            say(strf(":-( %s has failed: %d", builderPath().c_str(), status));
            return status;
        }
    }
    if (failed)
        return EIO;  // a failed write ends with the plain errno
    // Only announces the reload; the tray state is not changed here.
    if (!overwritable && !request.notray && !request.forceAll)
        say(node + ": reloading tray");
    return 0;
}

}  // namespace drivesim
