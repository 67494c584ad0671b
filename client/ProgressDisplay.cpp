#include "ProgressDisplay.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

std::string format(const char* pattern, double a, double b = 0) {
    char text[64];
    snprintf(text, sizeof text, pattern, a, b);
    return text;
}

std::string clockText(long seconds) {
    char text[32];
    if (seconds >= 3600)
        snprintf(text, sizeof text, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60,
                 seconds % 60);
    else
        snprintf(text, sizeof text, "%ld:%02ld", seconds / 60, seconds % 60);
    return text;
}

std::string megabytes(long long bytes) {
    return format("%.1f MB", static_cast<double>(bytes) / 1048576.0);
}

std::string writerLabel(const JobState& s) {
    if (s.writer <= 0)
        return s.writerName.empty() ? "" : s.writerName;
    std::string label = "writer " + std::to_string(s.writer);
    if (!s.writerName.empty())
        label += " (" + s.writerName + ")";
    return label;
}

// What the job does now, in words.
std::string stageLabel(const JobState& s) {
    switch (s.stage) {
        case Stage::connecting:
            return "connecting";
        case Stage::uploading:
            return "uploading " + std::to_string(s.filesDone) + "/" + std::to_string(s.filesTotal) +
                   " files";
        case Stage::queued:
            return s.rank > 0 ? "waiting in queue (" + std::to_string(s.rank) + " ahead)"
                              : "waiting in queue";
        case Stage::waitingForDisc: {
            std::string w = writerLabel(s);
            return w.empty() ? "waiting for a disc" : "waiting for a disc in " + w;
        }
        case Stage::discDetected:
            return "disc detected";
        case Stage::blanking:
            return "blanking";
        case Stage::makingImage:
            return "making image";
        case Stage::writing: {
            int tracks = s.tracks > 0 ? s.tracks : 1;
            int track = s.track > 0 ? s.track : 1;
            return "writing track " + std::to_string(track) + " of " + std::to_string(tracks);
        }
        case Stage::fixating:
            return "fixating";
        case Stage::verifying:
            return "verifying";
        case Stage::reading:
            return "reading";
        case Stage::copyDone:
            return "copy " + std::to_string(s.copiesDone) + " of " + std::to_string(s.copies) +
                   " written";
        case Stage::done:
            return "done";
        case Stage::failed:
            return "failed";
    }
    return "";
}

bool hasBar(const JobState& s) {
    return s.percent >= 0 || s.stage == Stage::uploading;
}

}  // namespace

std::string describeStage(const JobState& s) {
    std::string text = stageLabel(s);
    if (s.stage != Stage::waitingForDisc && s.stage != Stage::queued) {
        std::string w = writerLabel(s);
        if (!w.empty())
            text = w + ": " + text;
    }
    return text;
}

std::string renderBar(const JobState& s, int width) {
    if (width < 10)
        width = 10;
    const bool upload = s.stage == Stage::uploading;
    double percent = upload ? (s.bytesTotal > 0 ? 100.0 * static_cast<double>(s.bytesDone) /
                                                      static_cast<double>(s.bytesTotal)
                                                : 100.0)
                            : s.percent;
    std::string label = stageLabel(s);
    std::string writer =
        (s.stage == Stage::waitingForDisc || s.stage == Stage::queued) ? "" : writerLabel(s);
    // The optional fields, most important first; dropped from the end when
    // the line would not fit.
    std::vector<std::string> extras;
    if (hasBar(s))
        extras.push_back(format("%3.0f%%", percent));
    if (upload) {
        extras.push_back(megabytes(s.bytesDone) + " of " + megabytes(s.bytesTotal));
    } else if (s.stage == Stage::writing && s.mbTotal > 0) {
        extras.push_back(std::to_string(s.mbDone) + "/" + std::to_string(s.mbTotal) + " MB");
    }
    if (s.mbPerSecond > 0)
        extras.push_back(format("%.1f MB/s", s.mbPerSecond));
    if (s.secondsLeft >= 0)
        extras.push_back(clockText(s.secondsLeft) + " left");
    if (s.stage == Stage::writing && s.fifo >= 0)
        extras.push_back("fifo " + std::to_string(s.fifo) + "%" +
                         (s.buffer >= 0 ? " buf " + std::to_string(s.buffer) + "%" : ""));
    if (s.copies > 1)
        extras.push_back("copies " + std::to_string(s.copiesDone) + "/" + std::to_string(s.copies));

    auto assemble = [&](bool withWriter, size_t extraCount, int barWidth) {
        std::string line = withWriter && !writer.empty() ? writer + ": " + label : label;
        if (barWidth > 0) {
            int filled =
                static_cast<int>(std::lround(barWidth * std::clamp(percent, 0.0, 100.0) / 100.0));
            line += " [" + std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(barWidth - filled), '-') + "]";
        }
        for (size_t i = 0; i < extraCount && i < extras.size(); ++i)
            line += " " + extras[i];
        return line;
    };
    // Widest first: a long bar with every figure; then fewer figures, then
    // without the writer's name, then a shorter bar; at last the text is cut.
    const std::vector<int> bars = hasBar(s) ? std::vector<int>{30, 20, 10} : std::vector<int>{0};
    const size_t minimum = hasBar(s) ? std::min<size_t>(1, extras.size()) : 0;
    for (int barWidth : bars)
        for (bool withWriter : {true, false})
            for (size_t count = extras.size() + 1; count-- > minimum;) {
                std::string line = assemble(withWriter, count, barWidth);
                if (static_cast<int>(line.size()) <= width)
                    return line;
            }
    std::string line = assemble(false, hasBar(s) ? 1 : 0, 0);
    if (static_cast<int>(line.size()) > width)
        line.resize(static_cast<size_t>(width));
    return line;
}

ProgressDisplay::ProgressDisplay(Mode mode, FILE* out) : mode(mode), out(out) {
    clock = [] {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    };
}

ProgressDisplay::~ProgressDisplay() {
    clearBar();
}

ProgressDisplay::Mode ProgressDisplay::modeFor(bool json, bool quiet, FILE* out) {
    if (json)
        return Mode::json;
    if (quiet)
        return Mode::quiet;
    return isatty(fileno(out)) ? Mode::bar : Mode::lines;
}

int ProgressDisplay::width() const {
    if (fixedWidth > 0)
        return fixedWidth;
    winsize size{};
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void ProgressDisplay::clearBar() {
    if (mode == Mode::bar && barShown) {
        fputs("\r\033[K", out);
        fflush(out);
        barShown = false;
    }
}

void ProgressDisplay::draw(bool force) {
    if (mode != Mode::bar)
        return;
    double now = clock();
    if (!force && lastDraw >= 0 && now - lastDraw < 0.2)
        return;
    lastDraw = now;
    // One column short of the width: a full line would wrap on some terminals.
    fprintf(out, "\r%s\033[K", renderBar(state, width() - 1).c_str());
    fflush(out);
    barShown = true;
}

void ProgressDisplay::emitJson(const std::string& event, const ProgressEvent* e) {
    nlohmann::json j;
    j["event"] = event;
    j["stage"] = stageName(state.stage);
    if (state.writer > 0)
        j["writer"] = state.writer;
    if (!state.writerName.empty())
        j["writerName"] = state.writerName;
    if (event == "queued")
        j["rank"] = state.rank;
    if (event == "progress" || event == "track") {
        j["percent"] = state.percent;
        if (state.stage == Stage::writing) {
            j["track"] = state.track > 0 ? state.track : 1;
            j["tracks"] = state.tracks > 0 ? state.tracks : 1;
            j["mbDone"] = state.mbDone;
            j["mbTotal"] = state.mbTotal;
            j["mbPerSecond"] = std::round(state.mbPerSecond * 10) / 10;
        }
    }
    if (event == "buffers") {
        j["fifo"] = state.fifo;
        if (state.buffer >= 0)
            j["buffer"] = state.buffer;
    }
    if (event == "upload") {
        j["bytesDone"] = state.bytesDone;
        j["bytesTotal"] = state.bytesTotal;
        j["filesDone"] = state.filesDone;
        j["filesTotal"] = state.filesTotal;
    }
    if (event == "copy-done") {
        j["copy"] = e ? e->copy : state.copiesDone;
        j["copies"] = state.copies;
    }
    if (e && !e->text.empty())
        j["text"] = e->text;
    fprintf(out, "%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    fflush(out);
}

void ProgressDisplay::message(const std::string& text) {
    if (mode == Mode::quiet)
        return;
    ProgressEvent e;
    e.text = text;
    if (mode == Mode::json) {
        emitJson("message", &e);
        return;
    }
    clearBar();
    fprintf(out, "%s\n", text.c_str());
    fflush(out);
    draw(true);
}

void ProgressDisplay::event(const ProgressEvent& e) {
    using Kind = ProgressEvent::Kind;
    if (e.writer > 0 && e.kind != Kind::writer)
        state.writer = e.writer;
    switch (e.kind) {
        case Kind::writer:
            writerNames[e.writer] = e.text;
            state.writer = e.writer;
            state.writerName = e.text;
            return;
        case Kind::message:
            message(e.text);
            return;
        case Kind::stage: {
            if (e.stage == Stage::queued && state.stage == Stage::queued && e.rank == state.rank)
                return;
            state.stage = e.stage;
            state.rank = e.rank;
            state.percent = -1;
            state.mbPerSecond = 0;
            state.secondsLeft = -1;
            lastTenth = -1;
            if (e.stage == Stage::copyDone)
                state.copiesDone = std::max(state.copiesDone, e.copy);
            if (e.stage == Stage::writing) {
                state.mbDone = 0;
                state.mbTotal = 0;
                state.fifo = state.buffer = -1;
                writeStart = -1;
            }
            if (state.writer > 0 && writerNames.count(state.writer))
                state.writerName = writerNames[state.writer];
            if (mode == Mode::json) {
                emitJson(stageName(e.stage), &e);
            } else if (mode == Mode::lines) {
                fprintf(out, "%s\n", describeStage(state).c_str());
                fflush(out);
            }
            draw(true);
            return;
        }
        case Kind::percent:
            state.percent = e.percent;
            if (state.secondsLeft >= 0 && state.stage != Stage::writing)
                state.secondsLeft = -1;
            break;
        case Kind::track: {
            if (state.stage != Stage::writing) {
                state.stage = Stage::writing;
            }
            if (e.track > 0 && state.track == 0)
                state.track = e.track;
            double now = clock();
            if (writeStart < 0 || e.mbDone < state.mbDone) {
                writeStart = now;
                writeStartMB = e.mbDone;
            } else if (now - writeStart > 0.5 && e.mbDone > writeStartMB) {
                state.mbPerSecond = (e.mbDone - writeStartMB) / (now - writeStart);
                state.secondsLeft =
                    static_cast<long>((e.mbTotal - e.mbDone) / state.mbPerSecond + 0.5);
            }
            state.mbDone = e.mbDone;
            state.mbTotal = e.mbTotal;
            state.percent = e.mbTotal > 0 ? 100.0 * e.mbDone / e.mbTotal : 100.0;
            break;
        }
        case Kind::buffers:
            if (e.track > 0 && e.track != state.track) {
                state.track = e.track;
                if (state.tracks < e.track)
                    state.tracks = e.track;
            }
            state.fifo = e.fifo;
            state.buffer = e.buffer;
            if (mode == Mode::json)
                emitJson("buffers", &e);
            draw(false);
            return;
    }
    if (mode == Mode::json) {
        emitJson(e.kind == Kind::track ? "track" : "progress", nullptr);
    } else if (mode == Mode::lines) {
        int tenth = state.percent >= 0 ? static_cast<int>(state.percent / 10) : -1;
        if (tenth > lastTenth) {
            lastTenth = tenth;
            std::string line = describeStage(state) + " " + format("%.0f%%", state.percent);
            if (state.stage == Stage::writing && state.mbTotal > 0)
                line += " (" + std::to_string(state.mbDone) + " of " +
                        std::to_string(state.mbTotal) + " MB)";
            fprintf(out, "%s\n", line.c_str());
            fflush(out);
        }
    }
    draw(false);
}

void ProgressDisplay::upload(long long bytesDone, long long bytesTotal, int filesDone,
                             int filesTotal) {
    const bool first = state.stage != Stage::uploading;
    state.stage = Stage::uploading;
    state.bytesDone = bytesDone;
    state.bytesTotal = bytesTotal;
    state.filesDone = filesDone;
    state.filesTotal = filesTotal;
    double now = clock();
    if (first)
        uploadStart = now;
    if (now - uploadStart > 0.3) {
        state.mbPerSecond = static_cast<double>(bytesDone) / 1048576.0 / (now - uploadStart);
        if (state.mbPerSecond > 0)
            state.secondsLeft = static_cast<long>(
                static_cast<double>(bytesTotal - bytesDone) / 1048576.0 / state.mbPerSecond + 0.5);
    }
    const bool last = filesDone == filesTotal;
    if (mode == Mode::json) {
        if (first || last || now - lastDraw >= 0.5) {
            lastDraw = now;
            emitJson("upload", nullptr);
        }
    } else if (mode == Mode::lines) {
        if (first)
            fprintf(out, "uploading %d files (%s)\n", filesTotal, megabytes(bytesTotal).c_str());
        if (last && !first)
            fprintf(out, "uploaded %d files (%s)\n", filesTotal, megabytes(bytesTotal).c_str());
        fflush(out);
    } else {
        draw(first || last);
    }
    if (last) {
        state.mbPerSecond = 0;
        state.secondsLeft = -1;
    }
}

void ProgressDisplay::finish(bool ok, const std::string& text) {
    state.stage = ok ? Stage::done : Stage::failed;
    state.percent = -1;
    if (mode == Mode::json) {
        ProgressEvent e;
        e.text = text;
        emitJson(ok ? "done" : "failed", &e);
        return;
    }
    clearBar();
    if (ok && mode != Mode::quiet && !text.empty()) {
        fprintf(out, "%s\n", text.c_str());
        fflush(out);
    }
}
