#include "config/ConfigDescriptions.h"

#include <strings.h>

#include <cstring>

namespace {

struct Description {
    const char* name;
    const char* text;
};

// In the order of the item table.
const Description kDescriptions[] = {
    {"allowPasswordsOverHTTP",
     "Accept the administrator password in plain HTTP from other machines (HTTPS and this "
     "machine are always accepted)."},
    {"anonymousUse", "Let clients work without logging in to an account."},
    {"askForProjectInfo",
     "Ask clients for initiator, addressee, label and contents of each project and list them "
     "with the recent jobs."},
    {"ATAPIRawDeviceSupport", "Address ATAPI writers by their raw device names."},
    {"audioCDSupport", "Offer the writing of audio CDs."},
    {"binDir", "Directory of the programs the daemon runs; the default for their paths."},
    {"burnProof", "Kept for older configurations; not used by the daemon."},
    {"cdrdao", "Offer disc-at-once writing and copies with cdrdao."},
    {"cdrdaoArgs", "Arguments cdrdao gets when it copies a disc."},
    {"cdrdaoInternalPath",
     "The cdrdao shipped with the daemon, tried when cdrdaoPath is unusable."},
    {"cdrdaoPath", "Path of the cdrdao program."},
    {"cdrdaoSimulationPath", "The cdrdao stand-in used while simulation is on."},
    {"cdrecordArgs", "Extra arguments for every cdrecord run."},
    {"cdrecordInternalPath",
     "The cdrecord shipped with the daemon, tried when cdrecordPath is unusable."},
    {"cdrecordPath", "Path of the cdrecord program."},
    {"cdrecordSimulationPath", "The cdrecord stand-in used while simulation is on."},
    {"cdrecordWantsTAO", "Write track-at-once because this cdrecord needs it (set by the checks)."},
    {"copySupport", "Offer copying of discs from one drive to another."},
    {"CSSFile", "Style sheet of the web pages."},
    {"debug", "Topics of the debug log, separated by blanks."},
    {"defaultFilesDir", "Files put into every data disc."},
    {"defaultSpeed", "Writing speed when a client names none."},
    {"defaultSpeedAudio", "Writing speed of audio CDs when a client names none."},
    {"defaultSpeedCD-RW", "Writing speed on rewritable CDs when a client names none."},
    {"device.", "Priority or highest speed of one writer for one medium."},
    {"devices", "The writers to use: auto to find them, or their device names."},
    {"dvd+rw-formatPath", "Path of the dvd+rw-format program."},
    {"dvd+rw-formatSimulationPath", "The dvd+rw-format stand-in used while simulation is on."},
    {"dvd+rw-mediainfoPath", "Path of the dvd+rw-mediainfo program."},
    {"DVDSupport", "Offer the writing of DVDs."},
    {"ejectOnDone", "Eject the disc when a job is done."},
    {"ejectOnReservation", "Eject the tray when a writer is reserved, so a disc can go in."},
    {"exportArchive", "Kept for older configurations; not used by the daemon."},
    {"exportDir", "Directory whose files clients may put on their discs."},
    {"feature.calculateMD5", "Whether clients get MD5 sums of what was written."},
    {"gracetime", "Seconds cdrecord waits before it starts writing."},
    {"growisofsPath", "Path of the growisofs program."},
    {"growisofsSimulationPath", "The growisofs stand-in used while simulation is on."},
    {"historyLength", "Recent jobs listed on the status page."},
    {"httpDir", "Directory of the web pages."},
    {"importImageSupport", "Let clients write disc images they send."},
    {"logDir", "Directory of the log and the history files."},
    {"logLevel", "How much the log says: 1 little, 9 everything."},
    {"logoURL", "Address of the logo the pages show."},
    {"managedAccounts", "Let users write only to the media and writers their account allows."},
    {"maxIdleMinutes", "Minutes a silent client connection may stay open (0: for ever)."},
    {"maxMBytesInSpoolDir", "Megabytes all projects together may use in the spool."},
    {"maxMBytesPerSession", "Megabytes one project may use in the spool."},
    {"maxOpenConnections", "Client connections served at once."},
    {"maxOpenSessions", "Projects open at once."},
    {"mkisofsArgs", "Extra arguments for every image the image builder makes."},
    {"mkisofsInternalPath",
     "The image builder shipped with the daemon, tried when mkisofsPath is unusable."},
    {"mkisofsPath", "Path of the image builder (mkisofs or genisoimage)."},
    {"MP3decoding", "Accept MP3 files for audio CDs."},
    {"mpg123Args", "Arguments mpg123 gets to decode an MP3 file."},
    {"mpg123Path", "Path of the mpg123 program."},
    {"ogg123Path", "Path of the ogg123 program."},
    {"oggDecoding", "Accept Ogg Vorbis files for audio CDs."},
    {"overburnSupport", "Let clients write past the official end of a disc."},
    {"overburnSupportArgs", "Arguments cdrecord gets to overburn."},
    {"PAM", "Check passwords of users without an account here with PAM."},
    {"password", "The administrator password of these pages."},
    {"portNo", "The port of clients and web pages."},
    {"projectsDir", "Directory of the projects users keep on the server."},
    {"readcdInternalPath",
     "The readcd shipped with the daemon, tried when readcdPath is unusable."},
    {"readcdPath", "Path of the readcd program."},
    {"reservedMBytes", "Megabytes of the spool kept free."},
    {"rootGatePath", "Path of the helper that runs the few steps that need root."},
    {"saveImageAs", "Let clients save a disc image instead of writing it."},
    {"setSchedulerPath", "Path of the helper that gives writing a real-time priority."},
    {"showUsers", "Show who reserved a writer on the status page."},
    {"simulation", "Write nothing: run the stand-ins of the programs instead."},
    {"soxPath", "Path of the sox program."},
    {"spoolDir", "Directory of the projects being sent and written."},
    {"SSL", "Offer TLS: for clients that ask for it and for HTTPS on the same port."},
    {"sslCertificateFile",
     "PEM file with the certificate chain and private key of TLS (an ssl.pem beside the "
     "configuration takes precedence)."},
    {"supportForm", "Offer the support page, which shows the recent log."},
    {"transferLimitMB", "Megabytes one client may send in one connection."},
    {"tryPatchedCdrecord", "Try a patched cdrecord when the checks find one."},
    {"useBurnFree", "Turn on the buffer underrun protection of the writer."},
    {"useUTF8", "Write file names on discs in UTF-8."},
    {"verify", "Whether written discs are compared with their data."},
    {"verifyPath", "Path of the verify program."},
    {"verifySimulationPath", "The verify stand-in used while simulation is on."},
    {"SkivaraDir", "Directory of the pages of the client program under httpDir."},
    {"writeProtection", "Refuse to write over discs that are closed."},
};

}  // namespace

const char* ConfigDescriptions::of(const char* name) {
    if (strncmp(name, "device.", 7) == 0)
        name = "device.";
    for (const Description& entry : kDescriptions)
        if (strcasecmp(entry.name, name) == 0)
            return entry.text;
    return "";
}
