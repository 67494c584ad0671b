/*
 * Collects what the daemon is doing and renders it as HTML table rows, an about page and a JSON
 * document. Finished jobs arrive in addSession(), from the history file at start and from the
 * history's job sink later, and go into a ring and the totals, both under recentLock. Store
 * figures and open sessions are asked for through two replaceable sources, writer states are read
 * live. The HTML still holds i18n marks, so it has to be translated before it is sent.
 */
#include "web/Status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "config/Config.h"
#include "foundation/File.h"
#include "foundation/Html.h"
#include "foundation/Log.h"
#include "foundation/Version.h"
#include "protocol/Connection.h"
#include "protocol/History.h"
#include "protocol/LiveSessions.h"
#include "protocol/WriterStatus.h"
#include "web/ProductInfo.h"
#include "web/StatusServer.h"

namespace {

// The colour is itself a message key: translation puts the real value into the attribute.
const char* const kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char* const kCellEnd = "</td>";

std::string cell(const std::string& content) {
    return kCellStart + content + kCellEnd;
}

// Guards the two sources; a leaf lock, held only to copy them.
std::mutex sourceLock;
std::function<std::optional<Status::StoreFigures>()> storeSource;
std::function<std::vector<Status::SessionRow>()> sessionSource;

// Fixed keys for readers of the JSON, not translated. They differ from the label values of the
// metrics, which have "creating_image" where this has "creating image", so a change to one leaves
// the other as it is.
const char* stateKey(int state) {
    switch (state) {
        case WriterStatus::kFree:
            return "free";
        case WriterStatus::kReserved:
            return "reserved";
        case WriterStatus::kBlanking:
            return "blanking";
        case WriterStatus::kCreatingImage:
            return "creating image";
        case WriterStatus::kWriting:
            return "writing";
        case WriterStatus::kFixating:
            return "fixating";
        case WriterStatus::kVerifying:
            return "verifying";
        case WriterStatus::kReading:
            return "reading";
        default:
            return "unknown";
    }
}

std::string sizeText(long long kb) {
    // Up to 1024 the size stays in KB; above that it is cut to whole MB: 1024 gives "1024 KB",
    // 1025 gives "1 MB" and so does 2047.
    return kb < 1025 ? std::to_string(kb) + " KB" : std::to_string(kb / 1024) + " MB";
}

// The owner of a reserved writer as "user@address"; empty without one.
std::string ownerOf(const WriterStatus& entry) {
    return entry.holder();
}

// A deadline that has passed counts as 0, never as a negative time: deadline 100 at time 130 gives
// 0, not -30.
long long secondsLeft(const WriterStatus& entry, time_t now) {
    long long left = static_cast<long long>(entry.reservationDeadline.load()) - now;
    return left < 0 ? 0 : left;
}

}  // namespace

// Built at the first call, which C++ makes safe between threads. That call also sets the history's
// job sink, so it has to come before the first recording that should be listed.
Status& Status::instance() {
    static Status status;
    return status;
}

Status::Status() {
    Log::instance().log(4, "Status::Status()");
    // Every recording the history records reaches the list of recent jobs.
    History::setJobSink([this](const History::Job& job) {
        addSession(job.date, job.time, job.user, job.sizeKB, job.result, job.projects[0],
                   job.projects[1], job.projects[2], job.projects[3]);
    });
}

// To be called once, before recordings run: a second call would put the whole history into the
// ring again. The history is loaded even when port 0 turns the status server off, since the list
// and the totals do not depend on that server.
void Status::start() {
    instance().loadHistory();
    const uint16_t port = Config::current()->statusPortNo;
    if (port == 0)
        return;
    auto* server = new StatusServer(port);
    // start() returns 0 or an error number. After success the server is not deleted here and goes
    // on running; only a failed one is freed.
    if (int error = server->start()) {
        Log::instance().logf(1, "cannot start the status server: %s", strerror(error));
        delete server;
    }
}

void Status::setStoreSource(std::function<std::optional<StoreFigures>()> source) {
    std::lock_guard<std::mutex> guard(sourceLock);
    storeSource = std::move(source);
}

void Status::setSessionSource(std::function<std::vector<SessionRow>()> source) {
    std::lock_guard<std::mutex> guard(sourceLock);
    sessionSource = std::move(source);
}

// The source is copied under the lock and called after its release, so it may take its own locks,
// or set a new source, without a deadlock. With no source set the result is empty, which the
// tables show as "?" and the JSON as null.
std::optional<Status::StoreFigures> Status::storeFigures() {
    std::function<std::optional<StoreFigures>()> source;
    {
        std::lock_guard<std::mutex> guard(sourceLock);
        source = storeSource;
    }
    return source ? source() : std::nullopt;
}

// Copied and called like the store source; without a source there are simply no rows.
std::vector<Status::SessionRow> Status::sessionRows() {
    std::function<std::vector<SessionRow>()> source;
    {
        std::lock_guard<std::mutex> guard(sourceLock);
        source = sessionSource;
    }
    return source ? source() : std::vector<SessionRow>{};
}

// Job numbers start at 1 again after this. The clock and the two sources stay as they were set.
void Status::clear() {
    std::lock_guard<std::mutex> guard(recentLock);
    for (Job& job : ring)
        job = Job();
    ringCount = ringOffset = jobNumber = 0;
    jobsSinceStart = jobsBeforeStart = 0;
    mbSinceStart = mbBeforeStart = 0;
}

void Status::setClock(std::function<time_t()> now) {
    std::lock_guard<std::mutex> guard(recentLock);
    clock = std::move(now);
}

// An empty clock means the system time. As with the sources, the function is called outside the
// lock, so it may itself use methods that take recentLock.
time_t Status::now() {
    std::function<time_t()> source;
    {
        std::lock_guard<std::mutex> guard(recentLock);
        source = clock;
    }
    return source ? source() : time(nullptr);
}

void Status::addSession(const std::string& date, const std::string& time, const std::string& user,
                        long long sizeKB, const std::string& result, const std::string& initiator,
                        const std::string& addressee, const std::string& project,
                        const std::string& contents) {
    std::lock_guard<std::mutex> guard(recentLock);
    // Only results that contain "OK" add to the totals; the others are still listed below.
    if (result.find("OK") != std::string::npos) {
        ++jobsSinceStart;
        // Each job is cut to whole MB before it is added: 1500 KB counts as 1 MB, and 900 KB as
        // nothing.
        mbSinceStart += sizeKB / 1024;
    }
    Job job;
    job.number = ++jobNumber;
    job.date = date;
    job.time = time;
    job.user = user;
    job.sizeKB = sizeKB;
    job.result = result;
    job.projects[0] = initiator;
    job.projects[1] = addressee;
    job.projects[2] = project;
    job.projects[3] = contents;
    // While the ring fills, ringOffset is 0 and jobs go in from slot 0 on. Once it is full,
    // ringOffset marks the oldest job, which the new one replaces before the mark moves on. With a
    // ring of 3, the fourth job takes slot 0 and ringOffset becomes 1.
    if (ringCount < kRingSize) {
        ring[(ringCount + ringOffset) % kRingSize] = std::move(job);
        ++ringCount;
    } else {
        ring[ringOffset] = std::move(job);
        ringOffset = (ringOffset + 1) % kRingSize;
    }
}

std::vector<Status::Job> Status::recentJobs(int limit) {
    std::lock_guard<std::mutex> guard(recentLock);
    std::vector<Job> jobs;
    // Clamped at 0, because a negative limit turned into size_t would ask for an enormous reserve.
    // Such a limit yields an empty list.
    jobs.reserve(static_cast<size_t>(std::max(0, std::min(ringCount, limit))));
    // Newest first. In a full ring of 3 with ringOffset 1, i = 0 gives (3 - 1 - 0 + 1) % 3 = 0,
    // the slot written last, and i = 2 gives slot 1, the oldest.
    for (int i = 0; i < ringCount && i < limit; ++i)
        jobs.push_back(ring[(ringCount - 1 - i + ringOffset) % kRingSize]);
    return jobs;
}

void Status::loadHistory() {
    const std::string path =
        Config::joinPath(Config::current()->active().logDir().str(), "sessions");
    // The "e" sets close-on-exec, so that programs the daemon runs do not inherit the file. If it
    // can't be opened, list and totals begin empty.
    FilePointer file(fopen(path.c_str(), "re"));
    if (file) {
        char line[4096];
        while (fgets(line, sizeof line, file.get())) {
            // A line the parser does not take is passed over without ending the load.
            std::optional<History::SessionsEntry> entry = History::parseSessionsLine(line);
            if (!entry)
                continue;
            // addSession() takes KB and cuts again to MB: 1536000 bytes are 1500 KB and add 1 MB.
            // It locks recentLock itself, so this loop must not hold that lock.
            addSession(entry->date, entry->time, entry->user, entry->bytes / 1024, entry->result,
                       entry->projects[0], entry->projects[1], entry->projects[2],
                       entry->projects[3]);
        }
    }
    // addSession() has counted the history as jobs since the start; here those sums become the
    // "before" part and the counters begin at 0. A recording that ended during the load would be
    // moved along with them.
    std::lock_guard<std::mutex> guard(recentLock);
    jobsBeforeStart = jobsSinceStart;
    mbBeforeStart = mbSinceStart;
    jobsSinceStart = 0;
    mbSinceStart = 0;
}

// Appends one row's cells to the caller's string. Their number must match the header in
// sessionsTable(): six, and four more when askForProjectInfo is on.
void Status::appendJobCells(std::string& out, const Job& job, const Config& config,
                            const std::string& cellColour) const {
    // The colour goes into the attribute unquoted and unescaped, so the caller has to pass a value
    // that can stand there, with its own quotes if it needs them.
    const std::string start = "<td bgcolor=" + cellColour + ">";
    auto add = [&](const std::string& content) {
        out += start;
        out += content;
        out += kCellEnd;
    };
    add(std::to_string(job.number));
    add(Html::escape(job.date));
    add(Html::escape(job.time));
    out += "<td align=\"center\" bgcolor=";
    out += cellColour;
    out += ">";
    out += config.active().showUsers() ? Html::escape(job.user) : "<i18n>anonymous</i18n>";
    out += kCellEnd;
    out += "<td align=\"right\" bgcolor=";
    out += cellColour;
    out += " nowrap=\"nowrap\">";
    out += sizeText(job.sizeKB);
    out += kCellEnd;
    add(Html::escape(job.result));
    if (config.active().askForProjectInfo())
        for (const std::string& text : job.projects)
            add(Html::escape(text));
}

// Gives the rows alone, header first; the table element around them is the caller's.
std::string Status::sessionsTable(const Config& config, const std::string& cellColour) {
    std::string rows =
        "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
        "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
        "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>";
    if (config.active().askForProjectInfo())
        rows +=
            "<th><i18n>Initiator</i18n></th><th><i18n>Addressee</i18n></th>"
            "<th><i18n>Project</i18n></th><th><i18n>Contents</i18n></th>";
    rows += "\n</tr>\n";
    const std::vector<Job> jobs = recentJobs(config.active().historyLength());
    // 400 bytes a row is only an estimate to save reallocations; longer rows still fit, as the
    // string grows.
    rows.reserve(rows.size() + jobs.size() * 400);
    for (const Job& job : jobs) {
        rows += "<tr>";
        appendJobCells(rows, job, config, cellColour);
        rows += "</tr>\n";
    }
    return rows;
}

std::string Status::connectsTable(const Config& config) {
    // One copy of the figures serves the whole table. The limits come from the configuration and
    // are shown even when the store's count is unknown.
    std::optional<StoreFigures> store = storeFigures();
    return "<tr>\n" + cell("<i18n>Connections</i18n>") +
           cell(std::to_string(LiveSessions::count())) +
           cell(std::to_string(config.active().maxOpenConnections())) + "</tr><tr>\n" +
           cell("<i18n>Projects</i18n>") + cell(store ? std::to_string(store->openSessions) : "?") +
           cell(std::to_string(config.active().maxOpenSessions())) + "</tr>\n";
}

std::string Status::statisticsTable() {
    int since, before;
    long long mbSince, mbBefore;
    {
        // The four numbers are copied under one lock so that they belong together; a job added
        // between two reads would make the overall sum wrong.
        std::lock_guard<std::mutex> guard(recentLock);
        since = jobsSinceStart;
        before = jobsBeforeStart;
        mbSince = mbSinceStart;
        mbBefore = mbBeforeStart;
    }
    // The MB are summed before the division, so the overall figure can exceed the sum of its
    // rounded parts: 600 MB before and 600 since give 0 GB since the start but 1 GB overall.
    return "<tr>" + cell("<i18n>Sessions</i18n>") + cell(std::to_string(since)) +
           cell(std::to_string(since + before)) + "</tr>\n" + "<tr>" +
           cell("<i18n>GB written</i18n>") + cell(std::to_string(mbSince / 1024)) +
           cell(std::to_string((mbBefore + mbSince) / 1024)) + "</tr>\n";
}

std::string Status::storeTable(const Config& config) {
    std::optional<StoreFigures> store = storeFigures();
    // The question marks stay when no store answers; otherwise the KB figures are cut to whole MB.
    std::string dirs = "?", used = "?", limit = "?";
    if (store) {
        dirs = std::to_string(store->sessionDirs);
        used = std::to_string(store->spoolKB / 1024);
        limit = std::to_string(store->maxSpoolKB / 1024);
    }
    return "<tr>" + cell(dirs + " <i18n>projects</i18n>") +
           cell(std::to_string(config.active().maxMBytesPerSession()) +
                " <i18n>MB</i18n> <i18n>per project</i18n>") +
           "</tr><tr>" + cell(used + " <i18n>MB</i18n>") + cell(limit + " <i18n>MB</i18n>") +
           "</tr>\n";
}

std::string Status::writersTable(const Config& config) {
    const bool showUsers = config.active().showUsers();
    // Taken once, so that the time left in all rows is measured from the same moment.
    const time_t current = now();
    std::string rows;
    for (int i = 0; i < config.writers.count && i < WriterStatus::kEntries; ++i) {
        const WriterInfo& writer = config.writers[i];
        const WriterStatus& entry = WriterStatus::at(i);
        // Other threads may change the state meanwhile; the one value read here decides the whole
        // row.
        const int state = entry.state.load();
        // The state's cell is opened here and closed after the switch, so each case only appends
        // its text.
        rows += "<tr>" + cell(std::to_string(i + 1)) + cell(Html::escape(writer.name.str())) +
                cell(Html::escape(writer.media.str())) + kCellStart;
        // The percentage is the default for the last column. A free writer replaces it with a
        // blank and a reserved one with the time left; a code the switch does not know leaves the
        // state empty and keeps the percentage.
        std::string last = "&nbsp;" + std::to_string(entry.percentDone.load()) + "%";
        switch (state) {
            case WriterStatus::kFree:
                rows += "<i18n>free</i18n>";
                last = "&nbsp;";
                break;
            case WriterStatus::kReserved: {
                rows += "<i18n>reserved</i18n>";
                std::string owner = ownerOf(entry);
                if (showUsers && !owner.empty())
                    rows += " <i18n>by</i18n> " + Html::escape(owner);
                long long left = secondsLeft(entry, current);
                char text[32];
                // 3725 seconds give 01:02:05. secondsLeft() never goes below 0, so no minus sign
                // can get into the fields.
                snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(left / 3600 % 24),
                         static_cast<int>(left / 60 % 60), static_cast<int>(left % 60));
                last = text;
                break;
            }
            case WriterStatus::kBlanking:
                rows += "<i18n>blanking CD-RW</i18n> (cdrecord)";
                break;
            case WriterStatus::kCreatingImage:
                rows += "<i18n>creating image</i18n> (mkisofs)";
                break;
            case WriterStatus::kWriting:
                rows += "<i18n>writing</i18n> (cdrecord)";
                break;
            case WriterStatus::kFixating:
                rows += "<i18n>fixating</i18n> (cdrecord)";
                break;
            case WriterStatus::kVerifying:
                rows += "<i18n>verifying</i18n>";
                break;
            case WriterStatus::kReading:
                rows += "<i18n>reading</i18n>";
                break;
            default:
                break;
        }
        rows += std::string(kCellEnd) + cell(last) + "</tr>";
    }
    return rows;
}

std::string Status::openSessionsTable(const Config& config) {
    const bool showUsers = config.active().showUsers();
    std::string rows;
    for (const SessionRow& row : sessionRows())
        rows += "<tr>" +
                cell(showUsers ? Html::escape(row.user) + "@" + Html::escape(row.peer)
                               : std::string("<i18n>anonymous</i18n>")) +
                cell(Html::escape(row.started)) + cell(sizeText(row.sizeKB)) +
                cell(Html::escape(row.project)) + "</tr>\n";
    return rows;
}

std::string Status::about(const Config& config) {
    std::string page =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
        "        \"http://www.w3.org/TR/html4/loose.dtd\">\n"
        "<html>\n<head>\n<title>";
    page += std::string(version::kName) + " - <i18n>About</i18n></title>\n</head>\n\n<body>\n";
    page += "<table width=\"100%\">\n<tr><td height=\"100\" valign=\"middle\">\n";
    page += std::string("<h2 align=\"center\">") + version::kName + version::kEdition + " " +
            version::kNumber + "</h2>\n";
    page += std::string("<h3 align=\"center\">") + product::kMakersNotice + " <a href=\"" +
            product::kAuthorHome + "\">" + product::kAuthor + "</a></h3>\n</td></tr>\n\n";
    page +=
        "<tr><td>This product includes software developed by the OpenSSL Project for use in the "
        "OpenSSL Toolkit (<a href=\"https://www.openssl.org/\" "
        "target=\"_blank\">https://www.openssl.org/</a>).</td></tr>\n";
    page +=
        "<tr><td>This product includes cryptographic software written by Eric Young "
        "(eay@cryptsoft.com).</td></tr>\n\n";
    page += "<tr><td align=\"center\">\n\n<table width=\"100%\"><tr><td valign=\"top\">\n\n";
    page +=
        "<table bgcolor=\"<i18n>colorTableGrid</i18n>\" border=\"0\" cellpadding=\"0\" "
        "cellspacing=\"0\"><tr><td>\n"
        "<table border=\"0\" cellpadding=\"5\" cellspacing=\"1\">\n"
        "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n"
        "<th align=\"left\"><i18n>Translation</i18n></th></tr>\n<tr>\n";
    page += cell("<i18n>Translator(s)</i18n>") + "\n</tr>\n</table>\n</td></tr></table>\n\n";
    page += "</td><td valign=\"top\">\n\n";
    page +=
        "<table bgcolor=\"<i18n>colorTableGrid</i18n>\" border=\"0\" cellpadding=\"0\" "
        "cellspacing=\"0\" width=\"100%\"><tr><td>\n"
        "<table border=\"0\" cellpadding=\"5\" cellspacing=\"1\" width=\"100%\">\n"
        "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n";
    page += std::string("<th align=\"left\"><i18n>The local</i18n> ") + version::kName +
            " <i18n>uses</i18n>\n</th></tr>\n";
    // Only the link text and the rest are escaped; `home` goes into the attribute as it is and
    // must be one of the constant addresses.
    auto row = [&](const std::string& home, const std::string& link, const std::string& rest) {
        page += std::string("<tr>") + kCellStart + "<a href=\"" + home + "\">" +
                Html::escape(link) + "</a>" + Html::escape(rest) + kCellEnd + "</tr>\n";
    };
    const std::string cdrecord = config.cdrecordVersion.str();
    // The version text is the link itself. One that contains "dummy" points to the project's own
    // page instead of the page of cdrecord.
    row(cdrecord.find("dummy") != std::string::npos ? product::kProjectHome
                                                    : product::kCdrecordHome,
        cdrecord, "");
    // An empty version leaves out the row of an optional tool. The rows of cdrecord and mkisofs
    // are written in any case.
    if (!config.dvdToolsVersion.str().empty())
        row(product::kDvdToolsHome, "dvd+rw-tools", " " + config.dvdToolsVersion.str());
    if (!config.mpg123Version.str().empty())
        row(product::kMpg123Home, "mpg123", " " + config.mpg123Version.str());
    if (!config.ogg123Version.str().empty())
        row(product::kOgg123Home, "ogg123", " " + config.ogg123Version.str());
    if (!config.soxVersion.str().empty())
        row(product::kSoxHome, "sox", " " + config.soxVersion.str());
    row(product::kCdrecordHome, config.mkisofsVersion.str(), "");
    page += "</table>\n</td></tr></table>\n\n";
    page += "</td></tr></table>\n</td></tr>\n</table>\n</body>\n</html>\n";
    return page;
}

// Much the same data as the tables, under the same showUsers and askForProjectInfo settings. Texts
// are not HTML-escaped one by one; the finished document is treated as a whole at the end.
std::string Status::json(const Config& config) {
    using Json = nlohmann::ordered_json;
    const bool showUsers = config.active().showUsers();
    const bool projectInfo = config.active().askForProjectInfo();
    std::optional<StoreFigures> store = storeFigures();
    const time_t current = now();

    // The ordered variant writes the keys in the order they are set here.
    Json document;
    document["product"] = version::kName;
    document["version"] = version::kNumber;
    document["time"] = static_cast<long long>(current);
    document["connections"] = {{"open", LiveSessions::count()},
                               {"max", config.active().maxOpenConnections()}};
    // Both arms are wrapped in Json so that the conditional has one type; an unknown count becomes
    // null, not 0.
    document["projects"] = {{"open", store ? Json(store->openSessions) : Json(nullptr)},
                            {"max", config.active().maxOpenSessions()}};
    Json writers = Json::array();
    for (int i = 0; i < config.writers.count && i < WriterStatus::kEntries; ++i) {
        const WriterStatus& entry = WriterStatus::at(i);
        const int state = entry.state.load();
        // The percentage counts only for states above kReserved and is 0 for a free or reserved
        // writer. This rests on those two having the lowest codes, so a new idle state can't just
        // be added at the end.
        Json writer = {
            {"number", i + 1},
            {"name", config.writers[i].name.str()},
            {"media", config.writers[i].media.str()},
            {"state", stateKey(state)},
            {"stateCode", state},
            {"percentDone", state > WriterStatus::kReserved ? entry.percentDone.load() : 0}};
        // These keys exist only while the writer is reserved, so a reader has to expect them to be
        // absent.
        if (state == WriterStatus::kReserved) {
            writer["secondsLeft"] = secondsLeft(entry, current);
            if (showUsers)
                writer["owner"] = ownerOf(entry);
        }
        writers.push_back(std::move(writer));
    }
    document["writers"] = std::move(writers);
    Json open = Json::array();
    for (const SessionRow& row : sessionRows())
        open.push_back({{"user", showUsers ? row.user : "anonymous"},
                        {"peer", showUsers ? row.peer : ""},
                        {"started", row.started},
                        {"sizeKB", row.sizeKB},
                        {"project", row.project}});
    document["openSessions"] = std::move(open);
    Json jobs = Json::array();
    for (const Job& job : recentJobs(config.active().historyLength())) {
        Json entry = {{"number", job.number}, {"date", job.date},
                      {"time", job.time},     {"user", showUsers ? job.user : "anonymous"},
                      {"sizeKB", job.sizeKB}, {"result", job.result}};
        // Without project info the four keys are missing altogether, not empty.
        if (projectInfo) {
            entry["initiator"] = job.projects[0];
            entry["addressee"] = job.projects[1];
            entry["project"] = job.projects[2];
            entry["contents"] = job.projects[3];
        }
        jobs.push_back(std::move(entry));
    }
    document["recentJobs"] = std::move(jobs);
    {
        // recentJobs() took and released the same lock above; calling it inside this block would
        // deadlock. A job that ends in between is in these sums but not yet in the list.
        std::lock_guard<std::mutex> guard(recentLock);
        document["statistics"] = {{"sessionsSinceStart", jobsSinceStart},
                                  {"sessionsOverall", jobsSinceStart + jobsBeforeStart},
                                  {"mbSinceStart", mbSinceStart},
                                  {"mbOverall", mbSinceStart + mbBeforeStart}};
    }
    // Uses the figures fetched at the top, so this part and the "projects" count come from the
    // same answer of the source.
    if (store)
        document["store"] = {{"projectsOnDisk", store->sessionDirs},
                             {"mbPerProject", config.active().maxMBytesPerSession()},
                             {"spoolUsedMB", store->spoolKB / 1024},
                             {"spoolLimitMB", store->maxSpoolKB / 1024}};
    else
        document["store"] = nullptr;
    // Client texts (session names, users, results read back from the
    // history) may hold any bytes: those that are not UTF-8 become U+FFFD.
    return Html::safeForPages(
               document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) +
           "\n";
}
