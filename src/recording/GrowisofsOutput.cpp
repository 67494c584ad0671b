/*
 * Turns output lines into state changes and an Effects value by matching fixed texts in a fixed
 * order. On a fatal line examine calls stop, which just records a cause and a message; the caller
 * has to look at stopRequested after a line and end the run itself. The percentage base, block
 * counts and error text carry over from line to line, and failureMessage finally weighs the stop
 * message and the error text against the exit status.
 */
#include "recording/GrowisofsOutput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace {

GrowisofsOutput::Hint percentHint(double percent, bool whole = false) {
    return {"", percent, whole};
}

GrowisofsOutput::Hint textHint(std::string text) {
    return {std::move(text), std::nullopt, false};
}

}  // namespace

GrowisofsOutput::GrowisofsOutput(std::string deviceNode) : deviceNode(std::move(deviceNode)) {}

bool GrowisofsOutput::byteProgress(const char* line, long long& percent, long long& total) {
    long long done;
    // The minimum total keeps the divisor below from being zero. On false, `total` may already
    // have been overwritten.
    if (sscanf(line, "%lld/%lld", &done, &total) != 2 || total < 1024)
        return false;
    // Dividing by 1024 first leaves room for the factor 100: "2097152/4194304" gives 2048 * 100 /
    // 4096 = 50.
    percent = (done / 1024 * 100) / (total / 1024);
    return true;
}

GrowisofsOutput::Effects GrowisofsOutput::examine(const char* line) {
    Effects effects;
    Log& log = Log::instance();
    const std::string_view lineText(line);
    // ":-( unable to open64("/dev/hdc",O_RDONLY): Device or resource busy"
    if (lineText.starts_with(":-( unable to open64(")) {
        stop(Failure::UnableToOpen, "unable to open " + deviceNode);
        return effects;
    }
    // ":-( /dev/sr0: 4 blocks are free, 9 to be written! aborting..."
    if (lineText.starts_with(":-(") && strstr(line + 1, "aborting...")) {
        stop(Failure::Aborted, line);
        return effects;
    }
    // Both prefixes are four characters long. The text is just remembered, a later one replacing
    // it, and matters if the run ends with a nonzero status.
    if (lineText.starts_with(":-( ") || lineText.starts_with(":-[ "))
        errorText = line + 4;
    if (lineText.starts_with("FATAL: "))
        errorText = line + 7;
    // "    you most likely want to use -Z option."
    if (strstr(line, "you most likely want to use -Z option")) {
        stop(Failure::NeedsNewDisc, line);
        return effects;
    }
    if (strstr(line, "reloading tray"))
        trayReloaded = true;
    if (strstr(line, "writing lead-out") || strstr(line, "closing session")) {
        timeoutSeconds = kLeadOutTimeout;
        effects.fixating = true;
        effects.percentDone = 0;
        effects.hints.push_back(textHint("fixating"));
    }
    if (const char* c = strstr(line, " -C ")) {
        int start, next;
        if (sscanf(c, " -C %d,%d", &start, &next) == 2) {
            // With next = 512000, 1783104 blocks stay free and 1000 MB are in use, 512 sectors
            // making a megabyte. The base of -1 makes the next percentage line set a new base.
            blocksCurrent = blocksTotal - next;
            basePercent = -1;
            log.logf(2, "%d MB already in use", next / 512);
        }
    }
    long long percent, total;
    if (byteProgress(line, percent, total)) {
        effects.hints.push_back(percentHint(static_cast<double>(percent)));
        effects.percentDone = static_cast<int>(percent);
        blocksRemaining = blocksTotal - static_cast<int>(total / 2048);
    }
    const char* p = line;
    while (*p == ' ')
        ++p;
    if (*p >= '0' && *p <= '9') {
        char* rest;
        const long long n = strtoll(p, &rest, 10);
        if (std::string_view(rest).starts_with(" extents written")) {
            effects.hints.push_back(percentHint(100, true));
            kilobytesWritten = static_cast<int>(2 * n);
            blocksRemaining = blocksTotal - static_cast<int>(n);
            log.logf(2, "mkisofs extentsWritten = %lld MB", 2 * n / 1024);
        }
        // Not an else: "1000 extents written" also has a blank behind its number, so it yields the
        // 100 percent hint and then "KByte 2000".
        if (*rest == ' ') {
            char text[48];
            snprintf(text, sizeof text, "KByte %lld", 2 * n);
            effects.hints.push_back(textHint(text));
        } else if (*rest == '.') {
            float value = 0;
            if (sscanf(line, "%f", &value) == 1) {
                const double v = value;
                if (basePercent < 0)
                    basePercent = v;
                // Stretches the range from the base to 100 over the whole scale: with base 20, a
                // reading of 60 shows as 100 * 40 / 80 = 50. A base of 100 would divide by zero,
                // so the plain value is used then.
                const double shown =
                    basePercent < 100 ? 100 * (v - basePercent) / (100 - basePercent) : v;
                effects.hints.push_back(percentHint(shown));
                effects.percentDone = static_cast<int>(shown);
                effects.fromBuilder = true;
            }
        }
    }
    return effects;
}

void GrowisofsOutput::stop(Failure cause, std::string message) {
    stopCause = cause;
    stopMessage = std::move(message);
}

std::string GrowisofsOutput::failureMessage(int result) const {
    return stopRequested() ? stopMessage : resultFailure(result);
}

std::string GrowisofsOutput::resultFailure(int result) const {
    if (result == 0)
        return "";
    if (!errorText.empty())
        return "growisofs [" + errorText + "]";
    if (result == 1)
        return "growisofs failed";
    // A signal is reported as 1000 plus its number: 1009 reads as signal 9.
    if (result > 1000)
        return "growisofs killed by signal " + std::to_string(result - 1000);
    return "";
}
