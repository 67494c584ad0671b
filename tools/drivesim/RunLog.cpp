/*
 * Turns a tool run into one escaped line and appends it to the record, first moving a full record
 * aside. The record is reopened for each run, so no descriptor is kept between calls.
 */
#include "RunLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace drivesim {

namespace {

// Doubling the backslash keeps the record unambiguous: a real tab becomes \t, while a typed
// backslash and t become \\t.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string RunLog::line(const std::string& program, const std::vector<std::string>& args) {
    std::string text = escaped(program);
    for (const std::string& a : args)
        text += "\t" + escaped(a);
    return text + "\n";
}

void RunLog::note(const std::string& program, const std::vector<std::string>& args) const {
    const std::string text = line(program, args);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size >= kMaxBytes) {
        // A drive set that runs for days (the demo) keeps one older file.
        close(fd);
        // The open descriptor would follow the renamed file, so the path is opened again to start
        // a new one.
        rename(path.c_str(), (path + ".1").c_str());
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
    }
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

}  // namespace drivesim
