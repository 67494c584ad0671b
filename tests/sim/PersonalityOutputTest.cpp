// Each personality prints the lines the daemon's parsers look for, in the
// form the real tools print them. One row: the drive set-up (drivesimctl
// commands), the tool run, its exit status, lines that must appear and lines
// that must not (patterns matched against each line as the daemon reads it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimFixture.h"

using namespace simtest;

namespace {

// Runs the simulated disc tools against simulated drives and checks exit status and output, one
// test per table row. The table is built before any test starts, so a row stands in for paths and
// ids of the running test with placeholders such as @NODE0@. The shared test body replaces these,
// brings the drives into the wanted state, runs the tool once and matches its output against the
// row's patterns. Drive state links the steps: set-up commands must come before the tool, and rows
// count on starting with two empty drives, sr0 at 0,0,0 and sr1 at 0,1,0.
struct Case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands of parameter names.
    const char* name;
    // One inner list is one command, split into its arguments. Order counts: TocWithoutBurnfree
    // has to create the drive "old" before it can put a disc in it, and then reaches it at 0,2,0,
    // the first address that sr0 and sr1 leave free. An empty list leaves the drives as the
    // fixture made them, which the NoDisc rows use to get an empty tray.
    std::vector<std::vector<std::string>> setup;
    // The name the tool is started under is part of what is tested: for the same inquiry cdrecord
    // has to print "Identifikation" and wodim "Identification".
    const char* tool;
    // One element is one argument, so no shell quoting is needed. A placeholder may be just a part
    // of an element: in "@NODE0@=@BIG@" both are replaced and the equals sign stays.
    std::vector<std::string> args;
    // Compared for equality, so a row can tell one failure from another instead of only success
    // from failure. A process status has eight bits, so an exit with -1 is seen as 255. In
    // GrowisofsAppendToBlank the expected 133 is 128 + 5, and 5 is the Linux errno of the
    // "Input/output error" in the expected line.
    int status;
    // Each pattern needs at least one matching line, but the order of the lines is not checked,
    // and an empty list leaves only the status to test. Blanks count: the one that ends "Does
    // write CD-R " keeps "Does write CD-RW" from matching. Regex backslashes are doubled for C++,
    // while \xc2\xb1 in FormatDvdPlusRw is single because the compiler itself must turn it into
    // the UTF-8 bytes of the plus-minus sign. That escape ends before "RW" only because R is not a
    // hex digit.
    std::vector<std::string> present;
    // Catches output that belongs to another state, such as "BURNFREE" for a drive created without
    // it. Rows are filled by position, so one that sets a later field has to write {} here, as
    // WriteStdinWithTsize does. For the same reason a new field belongs at the end, with a
    // default, or the existing rows would shift.
    std::vector<std::string> absent = {};
    // Set when growisofs itself has to start genisoimage to build the file system from a
    // directory, as GrowisofsDataSession does. The row is then skipped on machines that lack that
    // program.
    bool needsImageBuilder = false;
    // Data for a tool that reads its track from "-". WriteStdinWithTsize feeds 300 * 2048 = 614400
    // bytes to match tsize=300s; padsize=212s brings the track to 512 sectors, which gives the
    // expected 512 * 2048 = 1048576 bytes. Feeding another length means changing tsize and these
    // totals with it.
    std::string input = "";
};

const std::string kWrite = "dev=0,0,0";

// Numbers in the patterns follow from the test files' sizes, so changing a file means redoing
// them. @BIG@ has 3147776 / 2048 = 1537 blocks; cdrecord's data rows count 2 sectors more, so
// WriteFile expects 1539 sectors, 1539 / 75 = 20.52 seconds and 359849 - 1539 = 358310 blocks
// remaining, while a disc of 1000 blocks gives -539. @IMAGE@ has 22 blocks: its lead-out is at 22,
// at time 00:02:22 because of the 150-frame offset, and the next session starts at 22 + 11400 =
// 11422. @WAV@ has 882000 / 2352 = 375 sectors, so track 2 starts at 375 + 150 = 525.
const Case kCases[] = {
    // cdrecord: version, options, bus scan, inquiry, capabilities
    {"CdrecordVersion", {}, "cdrecord", {"-version"}, 0, {"^Cdrecord-Clone 2\\.01 \\(x86_64-unknown-linux-gnu\\) Copyright"}, {"[Dd][Vv][Dd]"}},
    {"WodimVersion", {}, "wodim", {"-version"}, 0,
     {"^Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2\\.01\\.01a03-dvd $", "^Wodim 1\\.1\\.11$"}},
    {"CdrecordHelp", {}, "cdrecord", {"-help"}, 0, {"\\tgracetime=#\\t", "^\\t-tao\\t"}},
    {"BlankHelpFails", {}, "cdrecord", {"dev=0,0,0", "blank=help"}, 255, {"^Blanking options:$", "^\\tfast\\t"}},
    {"Scanbus", {}, "cdrecord", {"-scanbus"}, 0,
     {"^scsibus0:$", "^\\t0,0,0\\t  0\\) 'DRAVNEL ' 'DVD\\+-RW SIM-16  ' '1\\.00' Removable CD-ROM$",
      "^\\t0,1,0\\t  1\\) 'DRAVNEL ' 'CD-RW SIM-48    ' '1\\.00' Removable CD-ROM$", "^\\t0,2,0\\t  2\\) \\*$"},
     {"^devname: .*ATA"}},
    {"ScanbusAtapi", {{"create", "hdc", "--dev", "ATAPI:0,0,0"}}, "cdrecord", {"dev=ATAPI", "-scanbus"}, 0,
     {"^devname: 'ATAPI'$", "^\\t0,0,0\\t  0\\) 'DRAVNEL ' 'DVD\\+-RW SIM-16  '"}, {"CD-RW SIM-48"}},
    {"Inquiry", {}, "cdrecord", {"dev=0,0,0", "-inq"}, 0,
     {"^Vendor_info    : 'DRAVNEL '$", "^Identifikation : 'DVD\\+-RW SIM-16  '$", "^Revision       : '1\\.00'$"}},
    {"InquiryWodimSpelling", {}, "wodim", {"dev=0,0,0", "-inq"}, 0, {"^Identification : 'DVD\\+-RW SIM-16  '$"}},
    {"CapabilitiesDvdWriter", {}, "cdrecord", {"dev=0,0,0", "-prcap"}, 0,
     {"Does write CD-R ", "Does write CD-RW", "Does read DVD", "Does write DVD-R "}, {"Does write DVD-RAM "}},
    {"CapabilitiesCdWriter", {}, "cdrecord", {"dev=0,1,0", "-prcap"}, 0, {"Does write CD-R ", "Does write CD-RW"},
     {"Does read DVD", "Does write DVD-R "}},
    {"UnknownTarget", {}, "cdrecord", {"dev=5,5,5", "-inq"}, 255, {"Cannot open SCSI driver"}},
    {"BadOption", {}, "cdrecord", {"dev=0,0,0", "-frobnicate"}, 255, {"Bad Option: -frobnicate\\."}},

    // cdrecord -inq -V: the TEST UNIT READY trace and the tray bit
    {"TraceNoMediumTrayClosed", {}, "cdrecord", {"dev=0,0,0", "-inq", "-V"}, 0,
     {"^CDB:  00 00 00 00 00 00$", "^Sense Key: 0x2 Not Ready, Segment 0$",
      "^Sense Code: 0x3A Qual 0x01 \\(medium not present - tray closed\\) Fru 0x0$", "^Mode Sense Data 00 3A 70 ",
      "^Vendor_info"}},
    {"TraceNoMediumTrayOpen", {{"open", "sr0"}}, "cdrecord", {"dev=0,0,0", "-inq", "-V"}, 0,
     {"^Sense Code: 0x3A Qual 0x02 \\(medium not present - tray open\\)", "^Mode Sense Data 00 3A 71 "}},
    {"TraceMediumPresent", {{"insert", "sr0", "CD-R"}}, "cdrecord", {"dev=0,0,0", "-inq", "-V"}, 0,
     {"^cmd finished after"}, {"^Sense Code"}},

    // cdrecord disc queries
    {"AtipCdRw", {{"insert", "sr0", "CD-RW"}}, "cdrecord", {"dev=0,0,0", "-atip"}, 0,
     {"^  Is erasable$", "^Manuf\\. index: 11$", "^  ATIP start of lead out: 359849 \\(79:59/74\\)$"}, {"Is not erasable"}},
    {"AtipCdR", {{"insert", "sr0", "CD-R"}}, "cdrecord", {"dev=0,0,0", "-atip"}, 0,
     {"^  Is not erasable$", "^Manuf\\. index: 3$"}},
    {"AtipNoDisc", {}, "cdrecord", {"dev=0,0,0", "-atip"}, 255, {"Sense Code: 0x3A", "No disk / Wrong disk!$"}},
    {"TocWritten", {{"insert", "sr0", "CD-R", "--image", "@IMAGE@"}}, "cdrecord", {"dev=0,0,0", "-toc"}, 0,
     {"^first: 1 last 1$", "^track:   1 lba:         0 \\(        0\\) 00:02:00 adr: 1 control: 4 mode: 1$",
      "^track:lout lba:        22 \\(       88\\) 00:02:22 adr: 1 control: 4 mode: -1$", "^Driver flags   : .*BURNFREE"}},
    {"TocBlank", {{"insert", "sr0", "CD-R"}}, "cdrecord", {"dev=0,0,0", "-toc"}, 255, {"Cannot read TOC header$"}, {"^track:"}},
    {"TocWithoutBurnfree", {{"create", "old", "--no-burnfree"}, {"insert", "old", "CD-R", "--image", "@IMAGE@"}}, "cdrecord",
     {"dev=0,2,0", "-toc"}, 0, {"^Driver flags   : "}, {"BURNFREE"}},
    {"MsinfoAppendable", {{"insert", "sr0", "CD-R", "--image", "@IMAGE@", "--appendable"}}, "cdrecord",
     {"dev=0,0,0", "-msinfo"}, 0, {"^0,11422$"}, {"Cdrecord-Clone", "scsidev"}},
    {"MsinfoClosed", {{"insert", "sr0", "CD-R", "--image", "@IMAGE@"}}, "cdrecord", {"dev=0,0,0", "-msinfo"}, 255,
     {"Cannot read first writable address$"}},
    {"MsinfoNoDisc", {}, "cdrecord", {"dev=0,0,0", "-msinfo"}, 255, {": No disk / Wrong disk!$"}},
    {"Eject", {{"insert", "sr0", "CD-R"}}, "cdrecord", {"dev=0,0,0", "-eject"}, 0, {"^Vendor_info"}},

    // cdrecord writing
    {"WriteFile", {{"insert", "sr0", "CD-R"}}, "cdrecord",
     {"dev=0,0,0", "gracetime=2", "-tao", "-multi", "speed=8", "-v", "-data", "@BIG@"}, 0,
     {"^Track 01: data      3 MB        $", "^Total size:        3 MB \\(00:20\\.52\\) = 1539 sectors$",
      "^Current Secsize: 2048$", "^Blocks total: 359849 Blocks current: 359849 Blocks remaining: 358310$",
      "^Starting to write CD/DVD at speed 8 in real TAO mode for multi session\\.$",
      "^Last chance to quit, starting real write in 2 seconds\\.$",
      "^Last chance to quit, starting real write    0 seconds\\. Operation starts\\.$",
      "^Starting new track at sector: 0$", "^Track 01:    0 of    3 MB written\\.$",
      "^Track 01:    1 of    3 MB written \\(fifo 100%\\) \\[buf +[0-9]+%\\] +[0-9.]+x\\.$",
      "^Track 01:    3 of    3 MB written \\(fifo +[0-9]+%\\)", "^Fixating\\.\\.\\.$", "^Fixating time: +[0-9.]+s$"},
     {"No write mode specified", "may not fit"}},
    {"WriteStdinWithTsize", {{"insert", "sr0", "CD-R"}}, "cdrecord",
     {"dev=0,0,0", "gracetime=0", "-tao", "speed=4", "-v", "tsize=300s", "-waiti", "padsize=212s", "-data", "-"}, 0,
     {"^Track 01: data      1 MB        $", "^Blocks total: 359849 Blocks current: 359849 Blocks remaining: 359335$",
      "^Starting to write CD/DVD at speed 4 in real TAO mode for single session\\.$",
      "^Track 01: Total bytes read/written: 1048576/1048576 \\(512 sectors\\)\\.$"},
     {}, false, std::string(300 * 2048, 'x')},
    {"WriteDummy", {{"insert", "sr0", "CD-R"}}, "cdrecord", {"dev=0,0,0", "gracetime=1", "-tao", "-dummy", "-v", "@IMAGE@"}, 0,
     {"in dummy TAO mode for single session\\.$", "^Last chance to quit, starting dummy write in 1 seconds\\.$"}},
    {"WriteWithoutMode", {{"insert", "sr0", "CD-R"}}, "cdrecord", {"dev=0,0,0", "gracetime=0", "@IMAGE@"}, 0,
     {": No write mode specified\\.$", ": Asuming -tao mode\\.$", ": Continuing in 5 seconds\\.\\.\\.$"}},
    {"WriteNoDisc", {}, "cdrecord", {"dev=0,0,0", "-tao", "@IMAGE@"}, 255, {"Sense Code: 0x3A Qual 0x01", "No disk / Wrong disk!$"}},
    {"WriteDvdRefused", {{"insert", "sr0", "DVD-R"}}, "cdrecord", {"dev=0,0,0", "-tao", "@IMAGE@"}, 255,
     {"Found DVD media but DVD-R/DVD-RW support code is missing\\.$"}},
    {"WriteClosedDisc", {{"insert", "sr0", "CD-R", "--image", "@IMAGE@"}}, "cdrecord", {"dev=0,0,0", "-tao", "@IMAGE@"}, 255,
     {"Cannot read first writable address$"}},
    {"WriteTooBig", {{"insert", "sr0", "CD-R", "--capacity", "1000"}}, "cdrecord",
     {"dev=0,0,0", "gracetime=0", "-tao", "-v", "@BIG@"}, 255,
     {"Blocks remaining: -539$", "WARNING: Data may not fit on current disk\\.$", "Last chance to quit",
      "Sense Code: 0x21 Qual 0x00 \\(lba out of range\\)", "A write error occured\\.$"}},
    {"WriteTooBigWithOverburn", {{"insert", "sr0", "CD-R", "--capacity", "1000"}}, "cdrecord",
     {"dev=0,0,0", "gracetime=0", "-dao", "-overburn", "-v", "@BIG@"}, 0,
     {"Overburning active", "^Fixating time:"}, {"may not fit"}},
    {"WriteAudio", {{"insert", "sr0", "CD-R"}}, "cdrecord", {"dev=0,0,0", "gracetime=0", "-dao", "-v", "-pad", "@WAV@", "@WAV@"}, 0,
     {"^Track 01: audio     0 MB \\(00:05\\.00\\) no preemp pad$", "^Track 02: audio ", "in real SAO mode for single session\\.$",
      "^Starting new track at sector: 525$", "^Track 02: Total bytes read/written: 882000/882000 \\(375 sectors\\)\\.$"}},
    {"CopyIsosize", {{"insert", "sr1", "CD-ROM", "--image", "@IMAGE@"}, {"insert", "sr0", "CD-R"}}, "cdrecord",
     {"dev=0,0,0", "gracetime=0", "-tao", "-v", "-isosize", "@NODE1@"}, 0, {"= 24 sectors$", "^Fixating time:"}},
    {"CopyIsosizeNoMaster", {{"insert", "sr0", "CD-R"}}, "cdrecord", {"dev=0,0,0", "-tao", "-isosize", "@NODE1@"}, 255,
     {"No medium found\\. Cannot open '"}},

    // cdrecord blanking
    {"BlankFast", {{"insert", "sr0", "CD-RW", "--image", "@IMAGE@", "--appendable"}}, "cdrecord",
     {"dev=0,0,0", "blank=fast", "gracetime=0", "-v", "speed=4"}, 0,
     {"^Starting to write CD/DVD at speed 4 in real BLANK mode for single session\\.$", "^Blanking PMA, TOC, pregap$",
      "^Blanking time: +[0-9.]+s$", "^  Is erasable$"}},
    {"BlankAll", {{"insert", "sr0", "CD-RW"}}, "cdrecord", {"dev=0,0,0", "blank=all", "gracetime=0"}, 0, {"^Blanking entire disk$"}},
    {"BlankSession", {{"insert", "sr0", "CD-RW", "--image", "@IMAGE@", "--appendable"}}, "cdrecord",
     {"dev=0,0,0", "blank=session", "gracetime=0"}, 0, {"^Blanking last session$"}},
    {"BlankCdR", {{"insert", "sr0", "CD-R"}}, "cdrecord", {"dev=0,0,0", "blank=fast", "gracetime=0"}, 255,
     {"Sense Code: 0x30 Qual 0x00 \\(incompatible medium installed\\)", "Cannot blank disk, aborting\\.$"}},

    // readcd
    {"ReadcdToFile", {{"insert", "sr0", "CD-ROM", "--image", "@IMAGE@"}}, "readcd",
     {"dev=0,0,0", "speed=8", "sectors=0-22", "f=@TMP@/out.iso"}, 0,
     {"^Capacity: 22 Blocks = 44 kBytes", "^Sectorsize: 2048 Bytes$", "^end: +22$", "^Read 44\\.00 kB at "}},
    {"ReadcdPastTheEnd", {{"insert", "sr0", "CD-ROM", "--image", "@IMAGE@"}}, "readcd",
     {"dev=0,0,0", "sectors=0-24", "f=@TMP@/out.iso"}, 255,
     {"Sense Code: 0x21 Qual 0x00 \\(lba out of range\\)", "^The following 2 sector\\(s\\) could not be read correctly:$"}},
    {"ReadcdNoDisc", {}, "readcd", {"dev=0,0,0", "f=-"}, 255, {"No disk / Wrong disk!$"}},

    // cdrdao
    {"CdrdaoCopy", {{"insert", "sr1", "CD-ROM", "--image", "@IMAGE@"}, {"insert", "sr0", "CD-R"}}, "cdrdao",
     {"copy", "-n", "--on-the-fly", "--source-driver", "generic-mmc-raw", "--driver", "generic-mmc", "--speed", "8", "-v",
      "2", "--source-device", "0,1,0", "--device", "0,0,0"},
     0,
     {"^ 1      DATA    4      00:00:00\\(     0\\)     00:00:22\\(    22\\)$", "^Starting write at speed 8\\.\\.\\.$",
      "^Wrote 0 of 0 MB \\(Buffers 100% +[0-9]+%\\)\\.$", "^On-the-fly CD copying finished successfully\\.$"},
     {"Pausing 10 seconds"}},
    {"CdrdaoSimulate", {{"insert", "sr1", "CD-ROM", "--image", "@IMAGE@"}, {"insert", "sr0", "CD-R"}}, "cdrdao",
     {"copy", "--simulate", "-n", "--source-device", "0,1,0", "--device", "0,0,0"}, 0,
     {"^Starting write simulation at speed ", "^Simulation finished successfully\\.$"}},
    {"CdrdaoTargetNotBlank", {{"insert", "sr1", "CD-ROM", "--image", "@IMAGE@"}, {"insert", "sr0", "CD-R", "--image", "@IMAGE@"}},
     "cdrdao", {"copy", "-n", "--source-device", "0,1,0", "--device", "0,0,0"}, 1, {"^ERROR: Inserted disk is not empty\\.$"}},

    // growisofs
    {"GrowisofsVersion", {}, "growisofs", {"-version"}, 0, {"^\\* growisofs by <appro@fy\\.chalmers\\.se>, version 7\\.1,$"}},
    {"GrowisofsImageDvdPlusRw", {{"insert", "sr0", "DVD+RW"}}, "growisofs",
     {"-Z", "@NODE0@=@BIG@", "-use-the-force-luke=notray", "-speed=4"}, 0,
     {"^Executing 'builtin_dd if=.*/big\\.bin of=.*/sr0 obs=32k seek=0'$", "\"Current Write Speed\" is 4\\.0x1352KBps\\.$",
      "^ +[0-9]+/3147776 \\( ?[0-9]+\\.[0-9]%\\) @4\\.0x, remaining [0-9]+:[0-9]{2} RBU", "^builtin_dd: 1537\\*2KB out @ average ",
      ": flushing cache$", ": stopping de-icing$", ": writing lead-out$"},
     {"reloading tray"}},
    {"GrowisofsImageDvdPlusR", {{"insert", "sr0", "DVD+R"}}, "growisofs", {"-Z", "@NODE0@=@BIG@"}, 0,
     {": closing track$", ": closing session$", ": reloading tray$"}},
    {"GrowisofsDvdCompatClosesDisc", {{"insert", "sr0", "DVD-R"}}, "growisofs", {"-dvd-compat", "-Z", "@NODE0@=@IMAGE@"}, 0,
     {": updating RMA$", ": closing disc$"}},
    {"GrowisofsDryRun", {{"insert", "sr0", "DVD+RW"}}, "growisofs", {"-dry-run", "-Z", "@NODE0@=@BIG@"}, 0,
     {"^Executing 'builtin_dd"}, {"Current Write Speed"}},
    {"GrowisofsZeros", {{"insert", "sr0", "DVD+RW"}}, "growisofs", {"-Z", "@NODE0@=/dev/zero", "-use-the-force-luke"}, 0,
     {"^Executing 'builtin_dd if=/dev/zero ", "^builtin_dd: 2295104\\*2KB out"}},
    {"GrowisofsAppendToBlank", {{"insert", "sr0", "DVD+R"}}, "growisofs", {"-M", "@NODE0@", "-R", "@DIR@"}, 133,
     {"^:-\\( unable to pread64\\(2\\) primary volume descriptor: Input/output error$", "you most likely want to use -Z option"}},
    {"GrowisofsNoDisc", {}, "growisofs", {"-Z", "@NODE0@=@IMAGE@"}, 252, {"^:-\\( .*/sr0: media is not recognized as recordable DVD: 0$"}},
    {"GrowisofsCdInDrive", {{"insert", "sr0", "CD-R"}}, "growisofs", {"-Z", "@NODE0@=@IMAGE@"}, 252,
     {"media is not recognized as recordable DVD: 9$"}},
    {"GrowisofsNoSpace", {{"insert", "sr0", "DVD+R", "--capacity", "100"}}, "growisofs", {"-Z", "@NODE0@=@BIG@"}, 156,
     {"^:-\\( .*: 100 blocks are free, 1537 to be written!$"}},
    {"GrowisofsUnknownDevice", {}, "growisofs", {"-Z", "/dev/nothing=@IMAGE@"}, 130, {"^:-\\( unable to open64\\(\"/dev/nothing\",O_RDONLY\\)"}},
    {"GrowisofsDataSession", {{"insert", "sr0", "DVD+R"}}, "growisofs", {"-Z", "@NODE0@", "-R", "-gui", "@DIR@"}, 0,
     {"^Executing 'genisoimage -R -gui .*/data \\| builtin_dd of=.*/sr0 obs=32k seek=0'$", "^[0-9]+ extents written \\([0-9]+ MB\\)$",
      "/[0-9]+ \\( ?[0-9.]+%\\) @", ": closing session$"},
     {}, true},

    // dvd+rw-format
    {"FormatDvdPlusRw", {{"insert", "sr0", "DVD+RW"}}, "dvd+rw-format", {"@NODE0@"}, 0,
     {"^\\* BD/DVD\xc2\xb1RW/-RAM format utility by <appro@fy\\.chalmers\\.se>, version 7\\.1\\.$",
      "^\\* 4\\.7GB DVD\\+RW media detected\\.$", "^\\* formatting 1\\.5/$", "^\\* formatting 100\\.0%$"}},
    {"FormatDvdRw", {{"insert", "sr0", "DVD-RW"}}, "dvd+rw-format", {"-force", "@NODE0@"}, 0,
     {"^\\* 4\\.7GB DVD-RW media in Sequential mode detected\\.$", "^\\* formatting [0-9]+\\.[0-9]"}},
    {"BlankDvdRw", {{"insert", "sr0", "DVD-RW"}}, "dvd+rw-format", {"-blank", "@NODE0@"}, 0, {"^\\* blanking [0-9]+\\.[0-9]"}},
    {"FormatWriteOnce", {{"insert", "sr0", "DVD+R"}}, "dvd+rw-format", {"@NODE0@"}, 252, {"doesn't appear to be DVD"}},

    // dvd+rw-mediainfo
    {"MediaInfoBlankDvdPlusRw", {{"insert", "sr0", "DVD+RW"}}, "dvd+rw-mediainfo", {"@NODE0@"}, 0,
     {"^INQUIRY: +\\[DRAVNEL \\]\\[DVD\\+-RW SIM-16  \\]\\[1\\.00\\]$", "^ Mounted Media: +1Ah, DVD\\+RW$",
      "^ Disc status: +blank$", "^ Track State: +blank$"}},
    {"MediaInfoBlankDvdPlusR", {{"insert", "sr0", "DVD+R"}}, "dvd+rw-mediainfo", {"@NODE0@"}, 0, {"^ Mounted Media: +1Bh, DVD\\+R$"}},
    {"MediaInfoDoubleLayer", {{"insert", "sr0", "DVD+R_DL"}}, "dvd+rw-mediainfo", {"@NODE0@"}, 0,
     {"^ Mounted Media: +2Bh, DVD\\+R Double Layer$"}},
    {"MediaInfoWrittenDvdR", {{"insert", "sr0", "DVD-R", "--image", "@IMAGE@"}}, "dvd+rw-mediainfo", {"@NODE0@"}, 0,
     {"^ Mounted Media: +11h, DVD-R Sequential$", "^ Disc status: +complete$", "^ Track State: +complete$"},
     {"Track State: +blank"}},
    {"MediaInfoAppendableDvdR", {{"insert", "sr0", "DVD+R", "--image", "@IMAGE@", "--appendable"}}, "dvd+rw-mediainfo", {"@NODE0@"},
     0, {"^ Disc status: +appendable$", "^ Track State: +blank$"}},
    {"MediaInfoDvdRw", {{"insert", "sr0", "DVD-RW"}}, "dvd+rw-mediainfo", {"@NODE0@"}, 0, {"^ Mounted Media: +14h, DVD-RW Sequential$"}},
    {"MediaInfoNoDisc", {}, "dvd+rw-mediainfo", {"@NODE0@"}, 251, {"^:-\\( no media mounted, exiting\\.\\.\\.$"}},

    // the verify program's simulation
    {"VerifyReadHeader", {{"insert", "sr0", "CD-R", "--written", "--preparer", "Key: abc, Dravnel Elite 2.6.92"}},
     "Dvlverify-dummy", {"-readISOHeader", "0", "@NODE0@"}, 0, {"^preparer ID = Key: abc, Dravnel Elite 2\\.6\\.92$"}},
    {"VerifyImage", {{"insert", "sr0", "CD-ROM", "--image", "@BIG@"}}, "Dvlverify-dummy", {"maxSpeed=8", "@BIG@", "@NODE0@"}, 0,
     {"^1 MB, 0 errors$", "^3 MB, 0 errors$", "^verify finished: 0 errors$"}, {"^error:"}},
    {"VerifyImageDiffers", {{"insert", "sr0", "CD-ROM", "--image", "@IMAGE@"}}, "Dvlverify-dummy", {"@BIG@", "@NODE0@"}, 1,
     {"^error: block 0 differs$", "^error: the disc differs from .* in [0-9]+ blocks$"}},
    {"VerifyNoDisc", {}, "Dvlverify-dummy", {"@IMAGE@", "@NODE0@"}, 1, {"^error: No medium found$"}},

    // setScheduler
    {"SchedulerAccepts", {}, "setScheduler", {"@PID@", "RR", "97"}, 0, {}},
    {"SchedulerBadPid", {}, "setScheduler", {"nobody", "RR", "97"}, 2, {"^Usage: setScheduler"}},

    // drivesimctl
    {"CtlNoCommand", {}, "drivesimctl", {}, 2, {"^Usage: drivesimctl "}},
    {"CtlUnknownDrive", {}, "drivesimctl", {"show", "nothere"}, 1, {"no drive nothere"}},
    {"CtlUnknownFault", {}, "drivesimctl", {"fault", "sr0", "gremlins"}, 2, {"unknown fault gremlins"}},
    {"CtlUnknownMedium", {}, "drivesimctl", {"insert", "sr0", "LP"}, 2, {"unknown medium type LP"}},
    {"CtlDvdInCdDrive", {}, "drivesimctl", {"insert", "sr1", "DVD-R"}, 1, {"cannot read DVD media"}},
    {"CtlDuplicateAddress", {}, "drivesimctl", {"create", "sr9", "--dev", "0,1,0"}, 1, {"is used by sr1"}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing test would show its parameter as a dump of the object's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// SimFixture also serves plain TEST_F tests, so the parameter support is mixed in here through
// WithParamInterface. GoogleTest builds a new fixture object for each row. Rows depend on this
// fresh start: MsinfoNoDisc expects an empty sr0 although the row before it inserts a disc there.
class PersonalityOutput : public SimFixture, public ::testing::WithParamInterface<Case> {};

// The checks use EXPECT and not ASSERT, so a single run reports a wrong status together with every
// missing and unexpected line. This helps when a change to a tool's output breaks several patterns
// at once.
TEST_P(PersonalityOutput, PrintsTheLinesTheParsersRelyOn) {
    const Case& c = GetParam();
    // GTEST_SKIP returns from the test body, so this stands before the set-up and the tool run.
    // The row is reported as skipped instead of failing for a program the machine does not have.
    if (c.needsImageBuilder && !onPath("genisoimage")) GTEST_SKIP() << "genisoimage is not installed";
    // Commands are expanded one at a time and run in the row's order, as a later one may need the
    // drive that an earlier one created.
    for (const auto& command : c.setup) sim.ctl(expand(command));
    // The tool runs once and all checks below use this one result. Running it again for another
    // check would not be equal, since rows such as WriteFile change the disc they write to.
    Merged r = sim.run(c.tool, expand(c.args), c.input);
    // The whole output is added to the failure message, because a wrong status alone does not show
    // at which step the tool stopped.
    EXPECT_EQ(r.status, c.status) << r.out;
    // Patterns are tested one by one, so the message can name the one that found no line.
    for (const std::string& pattern : c.present) EXPECT_TRUE(anyLine(r.out, pattern)) << "missing " << pattern << "\n" << r.out;
    // A tool that prints nothing passes this loop, so an absent pattern proves something only
    // beside a present one that shows the tool got far enough.
    for (const std::string& pattern : c.absent) EXPECT_FALSE(anyLine(r.out, pattern)) << "unexpected " << pattern << "\n" << r.out;
}

// The lambda makes names like
// Drivesim/PersonalityOutput.PrintsTheLinesTheParsersRelyOn/ScanbusAtapi, which can be given to
// --gtest_filter to run one row. Without it the tests would be numbered by their place in the
// table, and a row put in the middle would rename those after it.
INSTANTIATE_TEST_SUITE_P(Drivesim, PersonalityOutput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
