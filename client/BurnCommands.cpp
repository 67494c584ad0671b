/*
 * Registers the burn, upload, image, burn-image and audio subcommands, whose callbacks run once
 * the command line has been parsed. A callback checks its local input, connects, starts or reopens
 * a session on the server and sends files through Uploader. Disc settings follow as one protocol
 * command each, and the work ends in burn(), in closeSession for upload, or in a download through
 * JobRunner for image. The setting commands go through Connection::require, so the first refusal
 * raises ClientError and skips the rest. Client::settle has to run before the burning callbacks,
 * because settleDefaults reads client.site.
 */
#include "BurnCommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "Client.h"
#include "ExitStatus.h"
#include "JobRunner.h"
#include "NameEncoding.h"
#include "UploadPlan.h"
#include "Uploader.h"

namespace {

// The options of a written disc, sent after newSession (which resets them).
struct DiscSettings {
    std::string volumeId;
    // The two negated flags start false, so a plain burn asks for both Rock Ridge and Joliet,
    // while HFS has to be requested.
    bool noRockRidge = false, noJoliet = false, hfs = false;
    std::string boot;
    bool multi = false, continueDisc = false;
    int copies = 1;
    std::string writer, medium;
    // 0 stands for "not chosen": settleDefaults may replace it, and sendWriteOptions sends no
    // setSpeed while it is still 0.
    int speed = 0;
    bool verify = false;
    std::string key;
    bool offline = false, reserveOffline = false;
    bool dryRun = false, dao = false, overburn = false, blankFirst = false;
    bool followLinks = false;
    std::string session;
};

// The parser keeps references to the fields of `s`, so `s` must outlive this function and stay at
// the same address until parsing is over.
void addImageOptions(CLI::App& command, DiscSettings& s) {
    command.add_option("-V,--volume-id", s.volumeId, "volume ID (at most 32 characters)");
    command.add_flag("--no-rock-ridge", s.noRockRidge, "leave out the Rock Ridge names and modes");
    command.add_flag("--no-joliet", s.noJoliet, "leave out the Joliet names");
    command.add_flag("--hfs", s.hfs, "add an HFS (Macintosh) file system");
    command.add_option("--boot", s.boot, "El Torito boot image, a path inside the tree");
    command.add_flag("--follow-links", s.followLinks,
                     "send what links leading outside the tree name");
}

// With `multisession` false the two flags are not registered, so s.multi keeps its false and
// sendWriteOptions asks for setCloseCD. Only burn passes true.
void addWriteOptions(CLI::App& command, DiscSettings& s, bool multisession) {
    if (multisession) {
        command.add_flag("--multi", s.multi, "leave the disc open for more sessions");
        command.add_flag("--continue", s.continueDisc,
                         "add a session to a disc left open (the old files stay visible)");
    }
    // The check refuses 0 and negative numbers during parsing, so the rest of the code can count
    // on at least one copy.
    command.add_option("-n,--copies", s.copies, "number of copies (on several writers at once)")
        ->check(CLI::PositiveNumber);
    command.add_option("-w,--writer", s.writer, "writer to use");
    command.add_option("--speed", s.speed, "write speed")->check(CLI::NonNegativeNumber);
    command.add_option("-m,--medium", s.medium,
                       "medium: CD-R, CD-RW, DVD-R, DVD+R, DVD-RW, DVD+RW");
    command.add_flag("--verify", s.verify, "compare the disc with its data after writing");
    command.add_option("--key", s.key, "write-protection key recorded on the disc");
    command.add_flag("--offline", s.offline,
                     "leave once a writer is reserved; the server burns alone");
    command.add_flag("--reserve-offline", s.reserveOffline,
                     "leave at once; the server reserves a writer and burns alone");
    command.add_flag("--dry-run", s.dryRun, "the server simulates the write (laser off)");
    command.add_flag("--dao", s.dao, "disc-at-once");
    command.add_flag("--overburn", s.overburn, "allow writing beyond the disc's nominal size");
    command.add_flag("--blank-first", s.blankFirst, "blank a rewritable disc before writing");
    command.add_option("--session", s.session, "name of the session on the server");
}

// Fills in site defaults for what the command line left at its initial value. It must run after
// parsing, since earlier the fields would look unset, and before client.medium is copied from
// s.medium.
void settleDefaults(DiscSettings& s, const SiteConfig& site) {
    if (s.medium.empty())
        s.medium = site.value("medium");
    if (s.writer.empty())
        s.writer = site.value("writer");
    // An explicit --speed 0 looks the same as no option, so the site's speed applies to it too.
    // Text that is not a number becomes 0 through atoi, and then no speed is sent.
    if (s.speed == 0 && !site.value("speed").empty())
        s.speed = atoi(site.value("speed").c_str());
    // The site file can switch verification on, but a --verify from the command line is not
    // switched off by it.
    if (!s.verify)
        s.verify = site.flag("verify");
}

// Starts a new session, named or unnamed. Despite its name this sends newSession; the protocol
// command openSession, which reopens a stored session, is sent directly by the burn callback.
void openSession(Connection& c, const DiscSettings& s) {
    c.require(s.session.empty() ? "newSession" : "newSession " + encodeWord(s.session));
}

// Options left empty or off produce no command, so the server's own state after newSession or
// openSession stands for them.
void sendImageOptions(Connection& c, const DiscSettings& s) {
    if (!s.volumeId.empty())
        c.require("setVolumeID " + encodeWord(s.volumeId));
    if (!s.noRockRidge)
        c.require("setRockRidge");
    if (!s.noJoliet)
        c.require("setJoliet");
    if (s.hfs)
        c.require("setHFS");
    if (!s.boot.empty())
        c.require("setBootImage " + encodeWord(s.boot));
}

// Sends what applies to the write itself, shared by burn, burn-image and audio. Call it after the
// session is open and before burn(), which starts the job with whatever has been set by then.
void sendWriteOptions(Connection& c, const DiscSettings& s) {
    if (!s.multi)
        c.require("setCloseCD");
    // A single copy is not announced; --copies 3 sends "setCopies 3".
    if (s.copies > 1)
        c.require("setCopies " + std::to_string(s.copies));
    if (!s.writer.empty())
        c.require("setWriter " + encodeWord(s.writer));
    if (s.speed > 0)
        c.require("setSpeed " + std::to_string(s.speed));
    if (!s.medium.empty())
        c.require("setMedium " + encodeWord(s.medium));
    if (s.verify)
        c.require("setVerify");
    if (!s.key.empty())
        c.require("setWriteProtection " + encodeWord(s.key));
    if (s.dryRun)
        c.require("setLaserOff");
    if (s.dao)
        c.require("setDAO");
    if (s.overburn)
        c.require("setOverburn");
    if (s.blankFirst)
        c.require("setBlankTOC");
    if (s.offline)
        c.require("setBurnOffline");
}

std::unique_ptr<ProgressDisplay> displayFor(const Client& client) {
    const GlobalOptions& o = client.options;
    // The same stream is passed twice: once for choosing the display mode together with --json and
    // --quiet, once as the place to print to.
    return std::make_unique<ProgressDisplay>(ProgressDisplay::modeFor(o.json, o.quiet, stdout),
                                             stdout);
}

// burnSession with the display, the offline variants and the final line.
int burn(Connection& c, ProgressDisplay& display, const DiscSettings& s) {
    display.setCopies(s.copies);
    // This variant has no progress to follow: one command, one reply, and the client is done. It
    // uses command() and not require(), so that a refusal ends with the status jobFailed like
    // other failed burns.
    if (s.reserveOffline) {
        Reply r = c.command("burnSession --reserveWriterOffline");
        if (!r.ok)
            throw ClientError(ExitStatus::jobFailed, "the burn failed: " + r.text);
        display.finish(true, "the server reserves a writer and burns offline");
        return 0;
    }
    JobRunner runner(c, display);
    // The word "multi" goes with the burn command itself, in addition to the setCloseCD that
    // sendWriteOptions has left out for such a disc.
    Reply r = runner.run(s.multi ? "burnSession multi" : "burnSession");
    requireJobSuccess(r, "the burn");
    // With --offline the job can end well before any disc is written. This exact reply text tells
    // the two outcomes apart, so it must match the server's wording, or the final line would claim
    // a written disc.
    if (r.text == "burning offline") {
        display.finish(true, "a writer is reserved; the server burns offline");
        return 0;
    }
    display.finish(true, s.copies > 1 ? "done: " + std::to_string(s.copies) + " copies written"
                                      : "done: the disc is written");
    return 0;
}

}  // namespace

// Each block below sets up one subcommand. The settings live in shared_ptrs captured by value,
// because both the parser's references and the callback are used after this function has returned.
// `client` and `status` are captured by reference, so the caller must keep them alive until
// parsing has finished.
void addBurnCommands(CLI::App& app, Client& client, int& status) {
    {
        auto s = std::make_shared<DiscSettings>();
        auto paths = std::make_shared<std::vector<std::string>>();
        CLI::App* burnCommand =
            app.add_subcommand("burn", "burn local files and directories to a data disc");
        burnCommand->add_option("paths", *paths,
                                "directories (their contents) and files; none with --session: "
                                "burn that session as uploaded before");
        addImageOptions(*burnCommand, *s);
        addWriteOptions(*burnCommand, *s, true);
        burnCommand->callback([&client, &status, s, paths] {
            settleDefaults(*s, client.site);
            // Must come before connect(): with several servers configured, Client::address picks
            // one by this medium and then keeps its choice.
            client.medium = s->medium;
            // The paths option is not marked required, since --session alone is valid. The case
            // with neither is therefore caught here, before anything is contacted.
            if (paths->empty() && s->session.empty())
                throw ClientError(ExitStatus::usage, "paths is required (or --session NAME)");
            // The local tree is scanned before connecting, so a problem the scan raises leaves no
            // half-filled session on the server.
            UploadPlan plan = UploadPlan::scan(*paths, s->followLinks);
            auto display = displayFor(client);
            auto c = client.connect();
            if (paths->empty()) {
                Reply opened = c->require("openSession " + encodeWord(s->session));
                // The first intermediate line carries the file count. No line at all is treated
                // like a count of 0, so that an empty disc is not burned.
                if (opened.lines.empty() || opened.lines[0] == "HINT files 0")
                    throw ClientError(ExitStatus::refused,
                                      "the session " + s->session + " is empty");
            } else {
                openSession(*c, *s);
                Uploader(*c, *display).send(plan);
            }
            // Sent in both branches, so a session uploaded earlier is burned with the options of
            // this command line and not with those of its upload.
            sendImageOptions(*c, *s);
            sendWriteOptions(*c, *s);
            status = burn(*c, *display, *s);
        });
    }
    {
        auto s = std::make_shared<DiscSettings>();
        auto paths = std::make_shared<std::vector<std::string>>();
        CLI::App* upload = app.add_subcommand(
            "upload",
            "store local files in a named session on the server, for a later burn --session");
        upload->add_option("paths", *paths, "directories (their contents) and files")->required();
        upload->add_option("--session", s->session, "name of the session")->required();
        upload->add_flag("--follow-links", s->followLinks,
                         "send what links leading outside the tree name");
        // Neither site defaults nor a medium are settled here, because nothing is burned yet; disc
        // options are given with the later burn --session.
        upload->callback([&client, &status, s, paths] {
            UploadPlan plan = UploadPlan::scan(*paths, s->followLinks);
            auto display = displayFor(client);
            auto c = client.connect();
            openSession(*c, *s);
            Uploader(*c, *display).send(plan);
            // Going through require() means that "done" is printed only after the server has
            // accepted the close.
            c->require("closeSession");
            display->finish(true, "done: " + std::to_string(plan.files) + " files in the session " +
                                      s->session);
            status = 0;
        });
    }
    {
        auto s = std::make_shared<DiscSettings>();
        auto paths = std::make_shared<std::vector<std::string>>();
        auto output = std::make_shared<std::string>();
        CLI::App* image =
            app.add_subcommand("image", "make an ISO image of local files on the server");
        image->add_option("paths", *paths, "directories (their contents) and files")->required();
        image->add_option("-o,--output", *output, "the image file to write")->required();
        addImageOptions(*image, *s);
        image->add_option("--session", s->session, "name of the session on the server");
        image->callback([&client, &status, s, paths, output] {
            UploadPlan plan = UploadPlan::scan(*paths, s->followLinks);
            // The image grows under this name and is renamed at the end, so an interrupted
            // download does not leave a truncated file under the name the user asked for.
            const std::string partial = *output + ".part";
            auto display = displayFor(client);
            auto c = client.connect();
            openSession(*c, *s);
            Uploader(*c, *display).send(plan);
            sendImageOptions(*c, *s);
            FILE* file = fopen(partial.c_str(), "wb");
            if (!file)
                throw ClientError(ExitStatus::localFiles, "cannot write " + partial);
            // Closes the file when an exception leaves the callback. The normal path releases it
            // first, because the result of fclose is needed there.
            std::unique_ptr<FILE, int (*)(FILE*)> closer(file, fclose);
            long long sectors = 0;
            JobRunner runner(*c, *display);
            runner.imageOnly = true;
            // Called during run(), so capturing the locals by reference is enough. A short write,
            // for instance on a full disk, raises out of run() and ends the download.
            runner.onSector = [&](const char* data, size_t size) {
                if (fwrite(data, 1, size, file) != size)
                    throw ClientError(ExitStatus::localFiles, "cannot write " + partial);
                ++sectors;
            };
            Reply r;
            // Catches both a failing write in onSector and a broken connection, and removes the
            // partial file before passing the exception on. The file is still open at that point,
            // which unlink allows on POSIX; `closer` closes it during unwinding.
            try {
                r = runner.run("createImage");
            } catch (...) {
                unlink(partial.c_str());
                throw;
            }
            // fclose stands first so that it runs whatever the reply says. It flushes the last
            // buffered data, so a full disk may show up only here. The job's own failure is looked
            // at before the local one, and the throw below covers a good reply with a failed
            // close.
            if (fclose(closer.release()) != 0 || !r.ok) {
                unlink(partial.c_str());
                requireJobSuccess(r, "making the image");
                throw ClientError(ExitStatus::localFiles, "cannot write " + partial);
            }
            // rename replaces an existing output file in one step, so a previous image stays in
            // place until the new one is complete.
            if (rename(partial.c_str(), output->c_str()) != 0)
                throw ClientError(ExitStatus::localFiles, "cannot write " + *output);
            // Counts onSector calls as 2048 bytes each: 1000 sectors give 1000 * 2048 / 1024 =
            // 2000 KB.
            display->finish(
                true, "done: " + *output + " (" + std::to_string(sectors * 2048 / 1024) + " KB)");
            status = 0;
        });
    }
    {
        auto s = std::make_shared<DiscSettings>();
        auto file = std::make_shared<std::string>();
        CLI::App* burnImage = app.add_subcommand("burn-image", "burn an ISO image file");
        burnImage->add_option("image", *file, "the image file")->required();
        addWriteOptions(*burnImage, *s, false);
        burnImage->callback([&client, &status, s, file] {
            settleDefaults(*s, client.site);
            client.medium = s->medium;
            // Tested before connecting, so a mistyped name costs neither a password prompt nor a
            // session on the server.
            if (access(file->c_str(), R_OK) != 0)
                throw ClientError(ExitStatus::localFiles, "cannot read " + *file);
            auto display = displayFor(client);
            auto c = client.connect();
            openSession(*c, *s);
            // The image travels as a single track of type "iso". It already contains its file
            // system, which is why sendImageOptions is not called here.
            Uploader(*c, *display).sendTrack("iso", *file);
            sendWriteOptions(*c, *s);
            status = burn(*c, *display, *s);
        });
    }
    {
        auto s = std::make_shared<DiscSettings>();
        auto files = std::make_shared<std::vector<std::string>>();
        auto titles = std::make_shared<std::vector<std::string>>();
        auto performers = std::make_shared<std::vector<std::string>>();
        auto album = std::make_shared<std::string>();
        auto artist = std::make_shared<std::string>();
        CLI::App* audio =
            app.add_subcommand("audio", "burn an audio CD from WAV, MP3 and Ogg files");
        audio->add_option("files", *files, "audio files, one track each, in order")->required();
        audio->add_option("-t,--title", *titles,
                          "CD-Text title of the next track (repeat per track)");
        audio->add_option("-p,--performer", *performers,
                          "CD-Text performer of the next track (repeat)");
        audio->add_option("--album", *album, "CD-Text title of the disc");
        audio->add_option("--album-performer", *artist, "CD-Text performer of the disc");
        addWriteOptions(*audio, *s, false);
        audio->callback([&client, &status, s, files, titles, performers, album, artist] {
            settleDefaults(*s, client.site);
            client.medium = s->medium;
            s->multi = false;
            std::vector<std::string> types;
            // Goes through the whole list before connecting, so one bad name among many stops the
            // command before any track is uploaded.
            for (const std::string& f : *files) {
                // Without a dot, npos + 1 wraps to 0 and the whole name is taken as the extension,
                // so "track01" is refused.
                std::string extension = f.substr(f.find_last_of('.') + 1);
                // "Song.MP3" gives "mp3". The cast to unsigned char is needed because tolower is
                // undefined for negative values, which bytes of UTF-8 names can be. The lower-case
                // result is also the track type sent to the server.
                for (char& ch : extension)
                    ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
                if (extension != "wav" && extension != "mp3" && extension != "ogg")
                    throw ClientError(ExitStatus::usage, f + ": not a .wav, .mp3 or .ogg file");
                if (access(f.c_str(), R_OK) != 0)
                    throw ClientError(ExitStatus::localFiles, "cannot read " + f);
                types.push_back(extension);
            }
            // One CD-Text option is enough to send an info file for every track, with empty texts
            // where nothing was given.
            const bool cdText =
                !titles->empty() || !performers->empty() || !album->empty() || !artist->empty();
            auto display = displayFor(client);
            display->setTracks(static_cast<int>(files->size()));
            auto c = client.connect();
            openSession(*c, *s);
            Uploader uploader(*c, *display);
            char scratch[] = "/tmp/dvl-cdtext-XXXXXX";
            // Tracks are sent in command-line order, each followed by its own "inf" file when
            // there is CD-Text, so the two stay paired.
            for (size_t i = 0; i < files->size(); ++i) {
                uploader.sendTrack(types[i], (*files)[i]);
                if (!cdText)
                    continue;
                // The track's CD-Text as cdrecord's info file.
                auto quoted = [](const std::string& text) {
                    // The value is wrapped in single quotes, so an apostrophe inside would end it
                    // early. It is replaced by a backquote: Don't Stop becomes 'Don`t Stop'.
                    std::string out;
                    for (char ch : text)
                        out += ch == '\'' ? '`' : ch;
                    return "'" + out + "'";
                };
                std::string inf = "# CD-Text written by dvl\n";
                inf += "Albumtitle=\t" + quoted(*album) + "\n";
                inf += "Albumperformer=\t" + quoted(*artist) + "\n";
                // Titles are matched to tracks by position. With three files and two titles, the
                // third track gets an empty title.
                inf += "Tracktitle=\t" + quoted(i < titles->size() ? (*titles)[i] : "") + "\n";
                // Unlike a missing title, a missing performer falls back to the one given for the
                // whole disc.
                inf += "Performer=\t" +
                       quoted(i < performers->size() ? (*performers)[i] : *artist) + "\n";
                // Track numbers start at 1 while `i` starts at 0.
                inf += "Tracknumber=\t" + std::to_string(i + 1) + "\n";
                // mkstemp creates the file and overwrites the six X characters in `scratch` with
                // the name it chose, so the array holds the real path from here on.
                int fd = mkstemp(scratch);
                if (fd < 0)
                    throw ClientError(ExitStatus::localFiles, "cannot write a temporary file");
                ssize_t written = write(fd, inf.data(), inf.size());
                close(fd);
                // A short write counts as a failure too, so that no truncated info file is sent.
                if (written != static_cast<ssize_t>(inf.size()))
                    throw ClientError(ExitStatus::localFiles, "cannot write a temporary file");
                try {
                    uploader.sendTrack("inf", scratch);
                } catch (...) {
                    unlink(scratch);
                    throw;
                }
                unlink(scratch);
                // mkstemp needs the X pattern again for the next track. The array has 23 bytes
                // including the final zero, so 23 - 7 = 16 is the offset of the first X, and
                // copying 6 bytes leaves the zero in place.
                memcpy(scratch + sizeof scratch - 7, "XXXXXX", 6);
            }
            sendWriteOptions(*c, *s);
            status = burn(*c, *display, *s);
        });
    }
}
