/*
 * Runs one drivesimctl command against a state directory and turns the outcome into an exit
 * status. run takes off a leading --dir, opens a DriveStore and either does a short command itself
 * or hands the store to the method for it. Those methods check their arguments first, then read
 * drives through store.load or change one inside store.update, so bad usage is refused before a
 * drive is changed. Trouble travels as exceptions up to run: std::invalid_argument ends in the
 * help text and kUsage, others in a single message and kFailed.
 */
#include "ControlTool.h"

#include <algorithm>
#include <stdexcept>

#include "Console.h"
#include "DriveStore.h"
#include "Text.h"

namespace drivesim {

namespace {

// Goes to standard output when help is asked for and to standard error through usage. The kinds,
// tools and defaults named here are plain text, so a change to faultKinds, toolsMeeting or create
// must be repeated by hand.
const char* kUsageText =
    "Usage: drivesimctl [--dir DIR] COMMAND [ARGUMENTS]\n"
    "The state directory is DIR, else $DRAVNEL_SIM_DIR, else /var/lib/Dravnel/sim\n"
    "(or $TMPDIR/dravnel-sim when that cannot be used).\n"
    "\n"
    "Commands:\n"
    "  create NAME [--dev ADDRESS] [--vendor TEXT] [--model TEXT] [--revision TEXT]\n"
    "         [--writes MEDIA] [--node PATH] [--cd-speed N] [--dvd-speed N] [--no-burnfree]\n"
    "                      add a drive; ADDRESS like 0,1,0 or ATAPI:0,0,0 (default: the\n"
    "                      next free target on bus 0); MEDIA a comma list (default\n"
    "                      CD-R,CD-RW,DVD-R,DVD-RW,DVD+R,DVD+RW); PATH the device node\n"
    "                      file that holds the disc (default DIR/dev/NAME)\n"
    "  remove NAME         delete a drive\n"
    "  list                one line per drive\n"
    "  show [NAME]         the state of one drive or of all\n"
    "  insert NAME TYPE [--blank | --written | --image FILE] [--appendable]\n"
    "         [--capacity BLOCKS] [--volid TEXT] [--preparer TEXT]\n"
    "                      put a disc in and close the tray; TYPE is one of CD-R, CD-RW,\n"
    "                      CD-ROM, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R_DL, DVD-ROM;\n"
    "                      --written makes a small disc with one session, --image FILE a\n"
    "                      disc whose first session is FILE; --appendable leaves it open\n"
    "  remove-medium NAME  take the disc out\n"
    "  open NAME           open the tray\n"
    "  close NAME          close the tray\n"
    "  speed [FACTOR]      show or set the speed factor: 1 real drive time, 0.05 twenty\n"
    "                      times faster, 0 instant ($DRAVNEL_SIM_SPEED overrides it)\n"
    "  profile [cdrtools|wodim]\n"
    "                      show or set what the cdrecord names play: cdrtools'\n"
    "                      Cdrecord-Clone 2.01 (the default, no DVD writing) or Debian's\n"
    "                      wodim 1.1.11 (also under the name cdrecord, writes DVDs)\n"
    "  autoload NAME TYPE [--capacity BLOCKS] | autoload NAME off\n"
    "                      a blank TYPE disc appears whenever the tray is closed empty;\n"
    "                      with the tray open a written disc is taken out (kept in DIR/out)\n"
    "                      and replaced by a blank one, and the tray closes\n"
    "  fault NAME KIND[=ARG] [--tool TOOL] [--count N]\n"
    "                      make the next tool run on the drive fail once (N runs with\n"
    "                      --count); with --tool only runs of TOOL meet it (cdrecord,\n"
    "                      readcd, cdrdao, growisofs, dvd+rw-format, dvd+rw-mediainfo,\n"
    "                      Dvlverify; wodim and readom count as cdrecord and readcd,\n"
    "                      -dummy names as their tool) and the others pass it by;\n"
    "                      KIND is one of\n"
    "                      pca             power calibration area error on the next write\n"
    "                                      (also written power-calibration)\n"
    "                      may-not-fit     \"Data may not fit on current disk\" on the next write\n"
    "                      no-such-device  \"No such device\" on the next cdrecord, readcd or "
    "cdrdao run\n"
    "                      silent-fixation[=SECONDS]  the next write fixates silently (default 660 "
    "s\n"
    "                                      of drive time) and never prints \"Fixating time:\"\n"
    "                      sense-error     the next write stops with a medium error\n"
    "                      hang            the next tool run on the drive never ends\n"
    "                      busy            \"Device or resource busy\" when the next cdrecord,\n"
    "                                      readcd or growisofs run opens the device\n"
    "                      underrun        the next cdrecord write runs dry: BURN-Free saves it,\n"
    "                                      else it stops with \"loss of streaming\"\n"
    "                      no-medium       the next cdrecord run finds no medium (Qual 0x00)\n"
    "                      becoming-ready  the unit reports \"becoming ready\" for a moment\n"
    "  faults NAME --clear drop every pending fault\n"
    "\n"
    "Exit status: 0 done, 1 the command failed, 2 usage error.\n";

// Options of the form --key VALUE or --flag after the positional arguments.
struct Flags {
    std::vector<std::string> positional;
    // Kept in command-line order, duplicates included; value answers with the first match, so of
    // --volid A --volid B the A counts.
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> switches;

    const std::string* value(const std::string& key) const {
        for (const auto& kv : values)
            if (kv.first == key)
                return &kv.second;
        // Null means the option was not given, which differs from an option given an empty value,
        // as in --volid=.
        return nullptr;
    }
    bool has(const std::string& key) const {
        return std::find(switches.begin(), switches.end(), key) != switches.end();
    }
};

// Sorts the arguments from index from onward into the three lists without judging whether an
// option belongs to the command; checkKnown does that next. withValue names the options that may
// take the following argument as their value; another --key without an equals sign becomes a
// switch. Callers pass 1 to skip the command word.
Flags parseFlags(const std::vector<std::string>& args, size_t from,
                 const std::vector<std::string>& withValue) {
    Flags flags;
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (startsWith(a, "--")) {
            std::string key = a.substr(2);
            size_t eq = key.find('=');
            if (eq != std::string::npos) {
                // The equals form is taken for any key and cut at the first sign: --volid=A=B
                // gives volid the value A=B. --blank=1 lands among the values and is later
                // refused, because blank is known only as a switch.
                flags.values.emplace_back(key.substr(0, eq), key.substr(eq + 1));
            } else if (std::find(withValue.begin(), withValue.end(), key) != withValue.end()) {
                if (i + 1 >= args.size())
                    throw std::invalid_argument("--" + key + " needs a value");
                // The next argument is taken whatever it looks like, so --volid --blank makes
                // --blank the volume id. The extra step of i keeps the loop from reading it again.
                flags.values.emplace_back(key, args[++i]);
            } else {
                flags.switches.push_back(key);
            }
        } else {
            flags.positional.push_back(a);
        }
    }
    return flags;
}

// Throws on the first option outside the command's two lists; without this call a misspelt option
// would go unnoticed. The values list must match the withValue list given to parseFlags: a name
// missing here is refused, and one missing there is parsed as a switch.
void checkKnown(const Flags& flags, const std::vector<std::string>& values,
                const std::vector<std::string>& switches) {
    for (const auto& kv : flags.values)
        if (std::find(values.begin(), values.end(), kv.first) == values.end())
            throw std::invalid_argument("unknown option --" + kv.first);
    for (const std::string& s : flags.switches)
        if (std::find(switches.begin(), switches.end(), s) == switches.end())
            throw std::invalid_argument("unknown option --" + s);
}

// Refuses 0 and negatives as well as text that parseInteger cannot read, so callers get at least
// 1.
int64_t positiveNumber(const std::string& text, const std::string& what) {
    auto n = parseInteger(text);
    if (!n || *n <= 0)
        throw std::invalid_argument(what + " must be a positive number: " + text);
    return *n;
}

// Tests only for line breaks. An empty text passes, so a caller that needs content checks that
// itself, as create does for --node.
bool safeText(const std::string& text) {
    return text.find('\n') == std::string::npos && text.find('\r') == std::string::npos;
}

// Builds the summary shared by list and show. A disc left open after two sessions might read:
// CD-RW, written, 2 sessions, appendable, 1000 blocks, 300 used, erasable.
std::string describeMedium(const DriveState& d) {
    if (!d.hasMedium())
        return "none";
    std::string text = d.medium + ", ";
    if (d.isBlank()) {
        text += "blank";
    } else {
        int sessions = d.sessionCount();
        // A disc that is not blank can still have no session; it is then called formatted, and the
        // closed or appendable ending follows all the same.
        text += sessions ? strf("written, %d session%s", sessions, sessions == 1 ? "" : "s")
                         : "formatted, empty";
        text += d.closed ? ", closed" : ", appendable";
    }
    text += strf(", %lld blocks", static_cast<long long>(d.capacity));
    if (!d.isBlank())
        text += strf(", %lld used", static_cast<long long>(d.usedEnd()));
    if (d.isErasable())
        text += ", erasable";
    return text;
}

}  // namespace

// Holds the names as they are stored, so the alias power-calibration is absent; fault turns it
// into pca before looking here. A kind added here without a branch in toolsMeeting counts as one
// that only cdrecord meets.
const std::vector<std::string>& ControlTool::faultKinds() {
    static const std::vector<std::string> kinds = {
        "pca",  "may-not-fit", "no-such-device", "silent-fixation", "sense-error",
        "hang", "busy",        "becoming-ready", "underrun",        "no-medium"};
    return kinds;
}

// Tells which tools a fault kind can strike, so that fault can refuse a --tool outside the list.
// The lists are static because references to them are returned. Kinds without a branch of their
// own, such as pca and underrun, fall through to cdrecord alone.
const std::vector<std::string>& ControlTool::toolsMeeting(const std::string& kind) {
    static const std::vector<std::string> cdrecord = {"cdrecord"};
    static const std::vector<std::string> noSuchDevice = {"cdrecord", "readcd", "cdrdao"};
    static const std::vector<std::string> silentFixation = {"cdrecord", "growisofs"};
    static const std::vector<std::string> senseError = {"cdrecord", "growisofs", "cdrdao"};
    static const std::vector<std::string> busy = {"cdrecord", "readcd", "growisofs"};
    static const std::vector<std::string> every = {"cdrecord",  "readcd",        "cdrdao",
                                                   "growisofs", "dvd+rw-format", "dvd+rw-mediainfo",
                                                   "Dvlverify"};
    if (kind == "no-such-device")
        return noSuchDevice;
    if (kind == "silent-fixation")
        return silentFixation;
    if (kind == "sense-error")
        return senseError;
    if (kind == "busy")
        return busy;
    if (kind == "hang")
        return every;
    return cdrecord;
}

int ControlTool::usage(const std::string& problem) const {
    if (!problem.empty())
        Console::err("drivesimctl: " + problem + "\n");
    Console::err(kUsageText);
    return kUsage;
}

int ControlTool::run(const std::vector<std::string>& rawArgs) {
    std::vector<std::string> args = rawArgs;
    std::string dir = root;
    // --dir counts only as the first argument and only with something after it. Erasing both
    // leaves the command at args[0] and a drive name at args[1], which the code below relies on. A
    // lone --dir ends up as an unknown command.
    if (args.size() >= 2 && args[0] == "--dir") {
        dir = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty())
        return usage("no command given");
    const std::string command = args[0];
    // Answered before the store is opened, so help does not depend on the state directory.
    if (command == "help" || command == "--help" || command == "-h") {
        Console::out(kUsageText);
        return kOk;
    }
    try {
        // Built inside the try, so an exception while opening the store also becomes an exit
        // status. An empty dir selects the default root.
        DriveStore store(dir.empty() ? DriveStore::defaultRoot() : dir);
        // Guards commands that name a drive. count includes the command word, so remove NAME needs
        // 2, and it is tested first because args[1] is read right after. A wrong count is a usage
        // error, an unknown drive a plain failure.
        auto needName = [&](size_t count) {
            if (args.size() != count)
                throw std::invalid_argument(command + ": wrong number of arguments");
            if (!store.exists(args[1]))
                throw std::runtime_error("no drive " + args[1]);
        };
        if (command == "create")
            return create(store, args);
        if (command == "remove") {
            needName(2);
            store.remove(args[1]);
            return kOk;
        }
        if (command == "list")
            return list(store);
        if (command == "show")
            return show(store, args);
        if (command == "insert")
            return insert(store, args);
        if (command == "remove-medium") {
            needName(2);
            store.update(args[1], [&](DriveState& d) { store.removeMedium(d, false); });
            return kOk;
        }
        if (command == "open" || command == "close") {
            needName(2);
            store.update(args[1], [&](DriveState& d) {
                bool wasOpen = d.trayOpen;
                d.trayOpen = command == "open";
                // The old position is saved because noteTrayClosed is meant for a real change from
                // open to closed. settle runs whenever the tray ends up closed: close on a closed
                // tray calls settle alone, and open calls neither.
                if (wasOpen && !d.trayOpen)
                    store.noteTrayClosed(d);
                if (!d.trayOpen)
                    store.settle(d);
            });
            return kOk;
        }
        if (command == "speed")
            return speed(store, args);
        if (command == "profile")
            return profile(store, args);
        if (command == "autoload")
            return autoload(store, args);
        if (command == "fault")
            return fault(store, args);
        if (command == "faults") {
            // --clear is demanded after the name, so a bare faults NAME drops nothing and ends in
            // the help text.
            if (args.size() != 3 || args[2] != "--clear")
                throw std::invalid_argument("faults: use faults NAME --clear");
            if (!store.exists(args[1]))
                throw std::runtime_error("no drive " + args[1]);
            store.update(args[1], [](DriveState& d) { d.faults.clear(); });
            return kOk;
        }
        return usage("unknown command " + command);
    } catch (const std::invalid_argument& e) {
        // This handler must stay ahead of the next one: std::invalid_argument derives from
        // std::exception and would otherwise end as kFailed without the help.
        return usage(e.what());
    } catch (const std::exception& e) {
        Console::err(std::string("drivesimctl: ") + e.what() + "\n");
        return kFailed;
    }
}

// Fills a DriveState from defaults and options, settles its address against the drives already
// stored and hands it to the store as the last step, so a refused option leaves no drive behind.
int ControlTool::create(DriveStore& store, const std::vector<std::string>& args) const {
    Flags flags = parseFlags(
        args, 1, {"dev", "vendor", "model", "revision", "writes", "node", "cd-speed", "dvd-speed"});
    checkKnown(flags,
               {"dev", "vendor", "model", "revision", "writes", "node", "cd-speed", "dvd-speed"},
               {"no-burnfree"});
    if (flags.positional.size() != 1)
        throw std::invalid_argument("create: give exactly one drive name");
    DriveState d;
    d.name = flags.positional[0];
    if (!DriveStore::validName(d.name))
        throw std::invalid_argument("invalid drive name " + d.name);
    d.writes = {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};
    // A given list replaces the default as a whole. Empty items and - are skipped, so --writes -
    // leaves a drive that writes nothing. The name from the medium table is stored, not the typed
    // text.
    if (const std::string* v = flags.value("writes")) {
        d.writes.clear();
        for (const std::string& m : split(*v, ',')) {
            if (trim(m).empty() || trim(m) == "-")
                continue;
            const MediumType* t = findMediumType(trim(m));
            if (!t || !t->recordable)
                throw std::invalid_argument("unknown writable medium " + m);
            d.writes.push_back(t->name);
        }
    }
    for (const char* key : {"vendor", "model", "revision"})
        if (const std::string* v = flags.value(key)) {
            // show prints these three between single quotes on one line, which a quote or line
            // break inside them would garble.
            if (!safeText(*v) || v->find('\'') != std::string::npos)
                throw std::invalid_argument(std::string(key) + " must be one line without quotes");
        }
    if (const std::string* v = flags.value("vendor"))
        d.vendor = *v;
    // Without --model, a drive that reads DVDs keeps the model DriveState starts with, and another
    // drive gets the CD-RW name.
    if (const std::string* v = flags.value("model"))
        d.model = *v;
    else if (!d.readsDvd())
        d.model = "CD-RW SIM-48";
    if (const std::string* v = flags.value("revision"))
        d.revision = *v;
    if (const std::string* v = flags.value("node")) {
        // Unlike the identity texts, a path may contain quotes but must not be empty.
        if (!safeText(*v) || v->empty())
            throw std::invalid_argument("bad node path");
        d.node = *v;
    }
    if (const std::string* v = flags.value("cd-speed"))
        d.cdSpeed = static_cast<int>(positiveNumber(*v, "--cd-speed"));
    if (const std::string* v = flags.value("dvd-speed"))
        d.dvdSpeed = static_cast<int>(positiveNumber(*v, "--dvd-speed"));
    d.burnfree = !flags.has("no-burnfree");
    // Loaded once and used twice: to find a free address and to detect a clash.
    std::vector<DriveState> others;
    for (const std::string& n : store.names())
        others.push_back(store.load(n));
    if (const std::string* v = flags.value("dev")) {
        // A throwaway DriveState parses the address, so d stays untouched until the text is
        // accepted. A negative bus is let through only when the text starts with a slash, as a
        // device path does; emptiness is tested first because the first character is read next.
        DriveState probe;
        probe.devArg = *v;
        int bus, target, lun;
        probe.scsiAddress(bus, target, lun);
        if (bus < 0 && (v->empty() || (*v)[0] != '/'))
            throw std::invalid_argument("bad device address " + *v);
        d.devArg = *v;
    } else {
        // Takes the first target whose address text is not in use: with 0,0,0 and 0,2,0 taken, the
        // new drive gets 0,1,0. Filling d.devArg is what ends the loop.
        for (int target = 0; d.devArg.empty(); ++target) {
            std::string candidate = strf("0,%d,0", target);
            bool used = std::any_of(others.begin(), others.end(),
                                    [&](const DriveState& o) { return o.devArg == candidate; });
            if (!used)
                d.devArg = candidate;
        }
    }
    // Matters for an address given with --dev, since one picked by the loop is already known to be
    // unused. It must come before store.create.
    for (const DriveState& o : others)
        if (o.devArg == d.devArg)
            throw std::runtime_error("device address " + d.devArg + " is used by " + o.name);
    store.create(d);
    return kOk;
}

// Turns the options into a MediumRequest, which store.insertMedium applies to the drive within one
// update.
int ControlTool::insert(DriveStore& store, const std::vector<std::string>& args) const {
    Flags flags = parseFlags(args, 1, {"image", "capacity", "volid", "preparer"});
    checkKnown(flags, {"image", "capacity", "volid", "preparer"},
               {"blank", "written", "appendable"});
    if (flags.positional.size() != 2)
        throw std::invalid_argument("insert: give a drive name and a medium type");
    const std::string& name = flags.positional[0];
    if (!store.exists(name))
        throw std::runtime_error("no drive " + name);
    if (!findMediumType(flags.positional[1]))
        throw std::invalid_argument("unknown medium type " + flags.positional[1]);
    DriveStore::MediumRequest medium;
    medium.type = flags.positional[1];
    medium.written = flags.has("written");
    medium.appendable = flags.has("appendable");
    if (const std::string* v = flags.value("image"))
        medium.image = *v;
    if (const std::string* v = flags.value("capacity"))
        medium.capacity = positiveNumber(*v, "--capacity");
    if (const std::string* v = flags.value("volid"))
        medium.volumeId = *v;
    if (const std::string* v = flags.value("preparer"))
        medium.preparer = *v;
    // A request with neither written nor image set already stands for what --blank asks, so the
    // switch is not passed on and serves only to refuse a contradiction.
    if (flags.has("blank") && (medium.written || !medium.image.empty()))
        throw std::invalid_argument("insert: --blank cannot go with --written or --image");
    store.update(name, [&](DriveState& d) { store.insertMedium(d, medium); });
    return kOk;
}

int ControlTool::list(DriveStore& store) const {
    // Each drive is printed before the next is loaded, so if a load throws, the lines before it
    // are already out. With no drives nothing is printed and the status is still kOk.
    for (const std::string& name : store.names()) {
        DriveState d = store.load(name);
        Console::out(strf("%-10s %-12s tray %-6s medium %s\n", d.name.c_str(), d.devArg.c_str(),
                          d.trayOpen ? "open" : "closed", describeMedium(d).c_str()));
    }
    return kOk;
}

int ControlTool::show(DriveStore& store, const std::vector<std::string>& args) const {
    std::vector<std::string> names;
    // The size includes the command word: 2 means one named drive, 1 means all. Only a typed name
    // needs the existence test, as the others come from the store itself.
    if (args.size() == 2) {
        if (!store.exists(args[1]))
            throw std::runtime_error("no drive " + args[1]);
        names.push_back(args[1]);
    } else if (args.size() == 1) {
        names = store.names();
    } else {
        throw std::invalid_argument("show: at most one drive name");
    }
    Console::out("state directory: " + store.root() +
                 strf(" (speed factor %g)\n", store.speedFactor()));
    for (const std::string& name : names) {
        DriveState d = store.load(name);
        // The report on a drive is gathered here and sent with one Console::out call, since each
        // call there goes out unbuffered.
        std::string text = "drive " + d.name + "\n";
        text += "  device argument: " + d.devArg + "\n";
        text += strf("  identity:        '%s' '%s' '%s'\n", d.vendor.c_str(), d.model.c_str(),
                     d.revision.c_str());
        text +=
            "  writes:          " + (d.writes.empty() ? std::string("-") : join(d.writes, ", ")) +
            "\n";
        text += "  device node:     " + d.node + "\n";
        text += strf("  speeds:          CD %dx, DVD %dx%s\n", d.cdSpeed, d.dvdSpeed,
                     d.burnfree ? ", BURN-Free" : "");
        text += std::string("  tray:            ") + (d.trayOpen ? "open" : "closed") + "\n";
        text += "  autoloader:      " +
                (d.autoload.empty() ? std::string("off")
                                    : d.autoload + strf(" (%lld discs taken out)",
                                                        static_cast<long long>(d.stackCount))) +
                "\n";
        text += "  medium:          " + describeMedium(d) + "\n";
        // The next block is shown only for a disc that can take a further session: not closed, not
        // blank and not overwritable in place.
        if (d.hasMedium() && !d.closed && !d.isBlank() && !d.isOverwritable())
            text +=
                strf("  next session:    block %lld\n", static_cast<long long>(d.nextWritable()));
        for (size_t i = 0; i < d.tracks.size(); ++i) {
            const Track& t = d.tracks[i];
            // Tracks are counted from 1 on screen and the last block is inclusive, hence the - 1:
            // start 1000 with length 300 reads 1000-1299.
            text +=
                strf("  track %2zu:        session %d, blocks %lld-%lld, %s\n", i + 1, t.session,
                     static_cast<long long>(t.start),
                     static_cast<long long>(t.start + t.length - 1), t.audio ? "audio" : "data");
        }
        text += "  pending faults:  " +
                (d.faults.empty() ? std::string("none") : join(d.faults, ", ")) + "\n";
        Console::out(text);
    }
    return kOk;
}

int ControlTool::autoload(DriveStore& store, const std::vector<std::string>& args) const {
    Flags flags = parseFlags(args, 1, {"capacity"});
    checkKnown(flags, {"capacity"}, {});
    if (flags.positional.size() != 2)
        throw std::invalid_argument("autoload: give a drive name and a medium type or off");
    const std::string& name = flags.positional[0];
    if (!store.exists(name))
        throw std::runtime_error("no drive " + name);
    // An empty type stands for off, which is also how show reads d.autoload; a capacity of 0 means
    // that none was given.
    std::string type;
    int64_t capacity = 0;
    if (flags.positional[1] != "off") {
        const MediumType* t = findMediumType(flags.positional[1]);
        if (!t || !t->recordable)
            throw std::invalid_argument("autoload needs a recordable medium type");
        type = t->name;
        if (const std::string* v = flags.value("capacity"))
            capacity = positiveNumber(*v, "--capacity");
    }
    store.update(name, [&](DriveState& d) {
        // This test needs the loaded drive, so it cannot sit with the argument checks above. It
        // throws before either field is set, and as std::runtime_error it gives kFailed without
        // the help text.
        if (!type.empty() && findMediumType(type)->dvd && !d.readsDvd())
            throw std::runtime_error("drive " + d.name + " cannot read DVD media");
        d.autoload = type;
        d.autoloadCapacity = capacity;
        // Follows both assignments so that settle works with the new setting, in the same update.
        store.settle(d);
    });
    return kOk;
}

// Checks a fault request and stores it as one text: the kind, then =argument and @tool where
// given. silent-fixation=30 with --tool growisofs becomes silent-fixation=30@growisofs.
int ControlTool::fault(DriveStore& store, const std::vector<std::string>& args) const {
    Flags flags = parseFlags(args, 1, {"tool", "count"});
    checkKnown(flags, {"tool", "count"}, {});
    if (flags.positional.size() != 2)
        throw std::invalid_argument("fault: give a drive name and a fault kind");
    const std::string& name = flags.positional[0];
    if (!store.exists(name))
        throw std::runtime_error("no drive " + name);
    std::string kind = flags.positional[1], argument;
    // Cut before the names are compared, so the alias and the kind list meet the bare kind. With
    // nothing after the sign, as in silent-fixation=, the fault counts as having no argument.
    size_t eq = kind.find('=');
    if (eq != std::string::npos) {
        argument = kind.substr(eq + 1);
        kind = kind.substr(0, eq);
    }
    if (kind == "power-calibration")
        kind = "pca";
    const auto& kinds = faultKinds();
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
        throw std::invalid_argument("unknown fault " + kind);
    // Only silent-fixation takes an argument, a number of 0 or more. The order of the tests
    // matters: the parsed value is read only once it is known to exist.
    if (!argument.empty() &&
        (kind != "silent-fixation" || !parseNumber(argument) || *parseNumber(argument) < 0))
        throw std::invalid_argument("fault " + kind + ": bad argument " + argument);
    std::string tool;
    if (const std::string* v = flags.value("tool")) {
        // toolOf gives the name the lists use, or an empty text for a name it does not recognise.
        // Without --tool the variable stays empty and the entry gets no @ part.
        tool = toolOf(*v);
        if (tool.empty())
            throw std::invalid_argument("fault: unknown tool " + *v);
        // Refuses a pairing that could not take effect: pca with --tool growisofs is an error,
        // because pca belongs to cdrecord alone.
        const auto& meeting = toolsMeeting(kind);
        if (std::find(meeting.begin(), meeting.end(), tool) == meeting.end())
            throw std::invalid_argument("fault " + kind + ": " + tool + " never meets it (only " +
                                        join(meeting, ", ") + ")");
    }
    int64_t count = 1;
    if (const std::string* v = flags.value("count"))
        count = positiveNumber(*v, "--count");
    std::string entry = argument.empty() ? kind : kind + "=" + argument;
    if (!tool.empty())
        entry += "@" + tool;
    store.update(name, [&](DriveState& d) {
        // One entry stands for one failing run: --count 3 puts three equal entries behind the
        // faults already waiting.
        for (int64_t i = 0; i < count; ++i)
            d.faults.push_back(entry);
    });
    return kOk;
}

int ControlTool::profile(DriveStore& store, const std::vector<std::string>& args) const {
    if (args.size() == 1) {
        Console::out(store.cdrecordProfile() + "\n");
        return kOk;
    }
    // The two words are compared exactly, so Wodim with a capital is a usage error.
    if (args.size() != 2 || (args[1] != "cdrtools" && args[1] != "wodim"))
        throw std::invalid_argument("profile: use profile cdrtools or profile wodim");
    store.setCdrecordProfile(args[1]);
    return kOk;
}

int ControlTool::speed(DriveStore& store, const std::vector<std::string>& args) const {
    if (args.size() == 1) {
        Console::out(strf("%g\n", store.speedFactor()));
        return kOk;
    }
    if (args.size() != 2)
        throw std::invalid_argument("speed: at most one factor");
    auto factor = parseNumber(args[1]);
    // 0 is allowed, as the help gives it the meaning of instant. Negative factors and text that is
    // no number end as usage errors before the stored factor is changed.
    if (!factor || *factor < 0)
        throw std::invalid_argument("speed: the factor must be a number of 0 or more");
    store.setSpeedFactor(*factor);
    return kOk;
}

}  // namespace drivesim
