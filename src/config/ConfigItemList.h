// The built-in items of the configuration (the table sorts them by name
// without regard to case). One entry per item:
//
//   X(accessor, "name", type, default, "description")
//
// accessor  the name of its typed accessor (ConfigActive),
//           the item's name where that is a C++ name;
// type      Boolean, Integer or String: the alternative its values hold;
// default   an expression for the default value. It is evaluated where
//           Config builds its table, with these helpers in scope:
//           bin(program), tools(program), simulator(program) for program
//           paths, dir(variable, fallback) for a directory from the
//           environment, joinPath, configDir and kernel26();
// description  what the item does, in one sentence (the web editor and the
//           manual page show it).
//
// An item added here gets its accessor, its place in the table and its
// description at once. Device items ("device.<model>-<n>.<medium>") are
// made while reading and are not listed.
#pragma once

// clang-format off
#define DRAVNEL_CONFIG_ITEMS(X) \
    X(allowPasswordsOverHTTP, "allowPasswordsOverHTTP", Boolean, false, \
      "Accept the administrator password in plain HTTP from other machines (HTTPS and this " \
      "machine are always accepted).") \
    X(anonymousUse, "anonymousUse", Boolean, true, \
      "Let clients work without logging in to an account.") \
    X(askForProjectInfo, "askForProjectInfo", Boolean, false, \
      "Ask clients for initiator, addressee, label and contents of each project and list them " \
      "with the recent jobs.") \
    X(ATAPIRawDeviceSupport, "ATAPIRawDeviceSupport", Boolean, kernel26(), \
      "Address ATAPI writers by their raw device names.") \
    X(audioCDSupport, "audioCDSupport", Boolean, true, \
      "Offer the writing of audio CDs.") \
    X(binDir, "binDir", String, dir("BINDIR", "/usr/bin"), \
      "Directory of the programs the daemon runs; the default for their paths.") \
    X(burnProof, "burnProof", Boolean, false, \
      "Kept for older configurations; not used by the daemon.") \
    X(cdrdao, "cdrdao", Boolean, false, \
      "Offer disc-at-once writing and copies with cdrdao.") \
    X(cdrdaoArgs, "cdrdaoArgs", String, "--source-driver generic-mmc-raw --driver generic-mmc", \
      "Arguments cdrdao gets when it copies a disc.") \
    X(cdrdaoInternalPath, "cdrdaoInternalPath", String, tools("cdrdao"), \
      "The cdrdao shipped with the daemon, tried when cdrdaoPath is unusable.") \
    X(cdrdaoPath, "cdrdaoPath", String, bin("cdrdao"), \
      "Path of the cdrdao program.") \
    X(cdrdaoSimulationPath, "cdrdaoSimulationPath", String, simulator("cdrdao-dummy"), \
      "The cdrdao stand-in used while simulation is on.") \
    X(cdrecordArgs, "cdrecordArgs", String, "", \
      "Extra arguments for every cdrecord run.") \
    X(cdrecordInternalPath, "cdrecordInternalPath", String, tools("cdrecord"), \
      "The cdrecord shipped with the daemon, tried when cdrecordPath is unusable.") \
    X(cdrecordPath, "cdrecordPath", String, bin("cdrecord"), \
      "Path of the cdrecord program.") \
    X(cdrecordSimulationPath, "cdrecordSimulationPath", String, simulator("cdrecord-dummy"), \
      "The cdrecord stand-in used while simulation is on.") \
    X(cdrecordWantsTAO, "cdrecordWantsTAO", Boolean, false, \
      "Write track-at-once because this cdrecord needs it (set by the checks).") \
    X(copySupport, "copySupport", Boolean, true, \
      "Offer copying of discs from one drive to another.") \
    X(CSSFile, "CSSFile", String, "/default.css", \
      "Style sheet of the web pages.") \
    X(debug, "debug", String, "", \
      "Topics of the debug log, separated by blanks.") \
    X(defaultFilesDir, "defaultFilesDir", String, joinPath(configDir.str(), "default_files"), \
      "Files put into every data disc.") \
    X(defaultSpeed, "defaultSpeed", Integer, 8, \
      "Writing speed when a client names none.") \
    X(defaultSpeedAudio, "defaultSpeedAudio", Integer, 4, \
      "Writing speed of audio CDs when a client names none.") \
    X(defaultSpeedCDRW, "defaultSpeedCD-RW", Integer, 4, \
      "Writing speed on rewritable CDs when a client names none.") \
    X(devices, "devices", String, "auto", \
      "The writers to use: auto to find them, or their device names.") \
    X(dvdRwFormatPath, "dvd+rw-formatPath", String, bin("dvd+rw-format"), \
      "Path of the dvd+rw-format program.") \
    X(dvdRwFormatSimulationPath, "dvd+rw-formatSimulationPath", String, \
      simulator("dvd+rw-format-dummy"), \
      "The dvd+rw-format stand-in used while simulation is on.") \
    X(dvdRwMediainfoPath, "dvd+rw-mediainfoPath", String, bin("dvd+rw-mediainfo"), \
      "Path of the dvd+rw-mediainfo program.") \
    X(DVDSupport, "DVDSupport", Boolean, true, \
      "Offer the writing of DVDs.") \
    X(ejectOnDone, "ejectOnDone", Boolean, true, \
      "Eject the disc when a job is done.") \
    X(ejectOnReservation, "ejectOnReservation", Boolean, true, \
      "Eject the tray when a writer is reserved, so a disc can go in.") \
    X(exportArchive, "exportArchive", Boolean, true, \
      "Kept for older configurations; not used by the daemon.") \
    X(exportDir, "exportDir", String, dir("EXPORTDIR", "/var/Dravnel/export"), \
      "Directory whose files clients may put on their discs.") \
    X(featureCalculateMD5, "feature.calculateMD5", Integer, 2, \
      "Whether clients get MD5 sums of what was written.") \
    X(gracetime, "gracetime", Integer, 9, \
      "Seconds cdrecord waits before it starts writing.") \
    X(growisofsPath, "growisofsPath", String, bin("growisofs"), \
      "Path of the growisofs program.") \
    X(growisofsSimulationPath, "growisofsSimulationPath", String, simulator("growisofs-dummy"), \
      "The growisofs stand-in used while simulation is on.") \
    X(historyLength, "historyLength", Integer, 10, \
      "Recent jobs listed on the status page.") \
    X(httpDir, "httpDir", String, dir("HTTPDIR", "/var/Dravnel/http"), \
      "Directory of the web pages.") \
    X(importImageSupport, "importImageSupport", Boolean, false, \
      "Let clients write disc images they send.") \
    X(logDir, "logDir", String, dir("LOGDIR", "/var/log/Dravnel"), \
      "Directory of the log and the history files.") \
    X(logLevel, "logLevel", Integer, 1, \
      "How much the log says: 1 little, 9 everything.") \
    X(logoURL, "logoURL", String, "http://@SERVER@:@PORT@/penguin.png", \
      "Address of the logo the pages show.") \
    X(managedAccounts, "managedAccounts", Boolean, false, \
      "Let users write only to the media and writers their account allows.") \
    X(maxIdleMinutes, "maxIdleMinutes", Integer, 30, \
      "Minutes a silent client connection may stay open (0: for ever).") \
    X(maxMBytesInSpoolDir, "maxMBytesInSpoolDir", Integer, 4000, \
      "Megabytes all projects together may use in the spool.") \
    X(maxMBytesPerSession, "maxMBytesPerSession", Integer, 800, \
      "Megabytes one project may use in the spool.") \
    X(maxOpenConnections, "maxOpenConnections", Integer, 10, \
      "Client connections served at once.") \
    X(maxOpenSessions, "maxOpenSessions", Integer, 3, \
      "Projects open at once.") \
    X(mkisofsArgs, "mkisofsArgs", String, "-disable-deep-relocation", \
      "Extra arguments for every image the image builder makes.") \
    X(mkisofsInternalPath, "mkisofsInternalPath", String, tools("mkisofs"), \
      "The image builder shipped with the daemon, tried when mkisofsPath is unusable.") \
    X(mkisofsPath, "mkisofsPath", String, bin("mkisofs"), \
      "Path of the image builder (mkisofs or genisoimage).") \
    X(MP3decoding, "MP3decoding", Boolean, false, \
      "Accept MP3 files for audio CDs.") \
    X(mpg123Args, "mpg123Args", String, "-q -r 44100 -s --stereo -", \
      "Arguments mpg123 gets to decode an MP3 file.") \
    X(mpg123Path, "mpg123Path", String, bin("mpg123"), \
      "Path of the mpg123 program.") \
    X(ogg123Path, "ogg123Path", String, bin("ogg123"), \
      "Path of the ogg123 program.") \
    X(oggDecoding, "oggDecoding", Boolean, false, \
      "Accept Ogg Vorbis files for audio CDs.") \
    X(overburnSupport, "overburnSupport", Boolean, false, \
      "Let clients write past the official end of a disc.") \
    X(overburnSupportArgs, "overburnSupportArgs", String, "-dao -overburn", \
      "Arguments cdrecord gets to overburn.") \
    X(PAM, "PAM", Boolean, false, \
      "Check passwords of users without an account here with PAM.") \
    X(password, "password", String, "", \
      "The administrator password of these pages.") \
    X(portNo, "portNo", Integer, 12411, \
      "The port of clients and web pages.") \
    X(projectsDir, "projectsDir", String, dir("PROJECTSDIR", "/var/Dravnel/projects"), \
      "Directory of the projects users keep on the server.") \
    X(readcdInternalPath, "readcdInternalPath", String, tools("readcd"), \
      "The readcd shipped with the daemon, tried when readcdPath is unusable.") \
    X(readcdPath, "readcdPath", String, bin("readcd"), \
      "Path of the readcd program.") \
    X(reservedMBytes, "reservedMBytes", Integer, 100, \
      "Megabytes of the spool kept free.") \
    X(rootGatePath, "rootGatePath", String, bin("DvlrootGate"), \
      "Path of the helper that runs the few steps that need root.") \
    X(saveImageAs, "saveImageAs", Boolean, true, \
      "Let clients save a disc image instead of writing it.") \
    X(setSchedulerPath, "setSchedulerPath", String, bin("setScheduler"), \
      "Path of the helper that gives writing a real-time priority.") \
    X(showUsers, "showUsers", Boolean, true, \
      "Show who reserved a writer on the status page.") \
    X(simulation, "simulation", Boolean, false, \
      "Write nothing: run the stand-ins of the programs instead.") \
    X(soxPath, "soxPath", String, bin("sox"), \
      "Path of the sox program.") \
    X(spoolDir, "spoolDir", String, dir("SPOOLDIR", "/var/spool/Dravnel"), \
      "Directory of the projects being sent and written.") \
    X(SSL, "SSL", Boolean, true, \
      "Offer TLS: for clients that ask for it and for HTTPS on the same port.") \
    X(sslCertificateFile, "sslCertificateFile", String, joinPath(configDir.str(), "Dravnel.pem"), \
      "PEM file with the certificate chain and private key of TLS (an ssl.pem beside the " \
      "configuration takes precedence).") \
    X(supportForm, "supportForm", Boolean, true, \
      "Offer the support page, which shows the recent log.") \
    X(transferLimitMB, "transferLimitMB", Integer, 5000, \
      "Megabytes one client may send in one connection.") \
    X(tryPatchedCdrecord, "tryPatchedCdrecord", Boolean, false, \
      "Try a patched cdrecord when the checks find one.") \
    X(useBurnFree, "useBurnFree", Boolean, true, \
      "Turn on the buffer underrun protection of the writer.") \
    X(useUTF8, "useUTF8", Boolean, false, \
      "Write file names on discs in UTF-8.") \
    X(verify, "verify", Integer, 2, \
      "Whether written discs are compared with their data.") \
    X(verifyPath, "verifyPath", String, bin("Dvlverify"), \
      "Path of the verify program.") \
    X(verifySimulationPath, "verifySimulationPath", String, simulator("Dvlverify-dummy"), \
      "The verify stand-in used while simulation is on.") \
    X(SkivaraDir, "SkivaraDir", String, "Skivara", \
      "Directory of the pages of the client program under httpDir.") \
    X(writeProtection, "writeProtection", Boolean, true, \
      "Refuse to write over discs that are closed.")
// clang-format on

// The built-in items, named by their accessors.
#define DRAVNEL_CONFIG_KEY(accessor, ...) accessor,
// The item list is expanded here with a macro that keeps only the first argument, so every item
// becomes one enumerator and its name, type, default and description are dropped. Enumerators
// count from 0 in list order: allowPasswordsOverHTTP is 0, anonymousUse is 1. That is a position
// in the list and not in the sorted table: SkivaraDir stands after verifySimulationPath here but
// sorts between simulation and soxPath, and device items added while reading shift table positions
// further. An accessor must therefore be a valid C++ name and unique, or this enum does not
// compile; that is why "defaultSpeedCD-RW" has the accessor defaultSpeedCDRW.
enum class ConfigKey { DRAVNEL_CONFIG_ITEMS(DRAVNEL_CONFIG_KEY) };
#undef DRAVNEL_CONFIG_KEY

// Counts by text: each item turns into "+1" whatever its arguments are. The default expressions,
// such as bin("sox") or kernel26(), vanish in the expansion, so none of their helpers has to be in
// scope where this header is included.
#define DRAVNEL_CONFIG_COUNT(...) +1
// The expansion reads 0 +1 +1 and so on, which a list of three items would make 3 and an empty
// list 0. The sum is a compile-time constant that follows the list by itself, and it is one more
// than the value of the last ConfigKey. It covers the listed items only; a table that has gained
// device items while reading is longer. Being inline, the constant may be defined in every source
// file that includes the header.
inline constexpr int kBuiltinConfigItems = 0 DRAVNEL_CONFIG_ITEMS(DRAVNEL_CONFIG_COUNT);
#undef DRAVNEL_CONFIG_COUNT
