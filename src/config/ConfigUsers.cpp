// The system's users and groups: names and ids from /etc/passwd and
// /etc/group, and handing the log files to the daemon's account.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Integer.h"

// Scans a colon-separated file from the top and stops at the first line whose key field equals the
// key. Fields count from 0: with key field 0 and value field 2, "root:x:0:0:root:/root:/bin/sh"
// gives "0" for "root". A file that cannot be opened, a missing key and a line too short for the
// value all give an empty string, so callers cannot tell them apart.
std::string Config::lookupField(const char* file, const char* key, int keyField, int valueField) {
    FILE* stream = fopen(file, "re");
    if (!stream)
        return "";
    char line[1024];
    std::string result;
    while (fgets(line, sizeof line, stream)) {
        line[strcspn(line, "\n")] = '\0';
        std::vector<std::string> fields;
        const char* start = line;
        // Empty fields between two colons are kept, as dropping them would shift the numbers of
        // those behind.
        for (const char* colon; (colon = strchr(start, ':')); start = colon + 1)
            fields.emplace_back(start, colon);
        // The last field has no colon after it and is added separately.
        fields.emplace_back(start);
        if (static_cast<int>(fields.size()) > keyField && fields[keyField] == key) {
            if (static_cast<int>(fields.size()) > valueField)
                result = fields[valueField];
            break;
        }
    }
    fclose(stream);
    return result;
}

// Unlike groupNameOf(), this throws when nothing is found, because no number could stand for an
// unknown group; the catcher owns the exception.
int Config::lookupGroupId(const char* name) {
    std::string id = lookupField("/etc/group", name, 0, 2);
    if (id.empty())
        throw new Exception(String::tmp.append("Unknown group: ")->append(name));
    return Integer::parseInt(id.c_str());
}

int Config::lookupUserId(const char* name) {
    std::string id = lookupField("/etc/passwd", name, 0, 2);
    if (id.empty())
        throw new Exception(String::tmp.append("Unknown user: ")->append(name));
    return Integer::parseInt(id.c_str());
}

// The reverse lookup compares the id as text in field 2 and returns field 0. An unknown id gives
// an empty name and no exception.
String Config::groupNameOf(int id) {
    return String(lookupField("/etc/group", std::to_string(id).c_str(), 2, 0));
}

String Config::userNameOf(int id) {
    return String(lookupField("/etc/passwd", std::to_string(id).c_str(), 2, 0));
}

// Needs userId, groupId and logDir to be settled first. Changing an owner normally takes root
// rights, and a failure for one file does not keep the other from being tried.
void Config::giveLogFiles() const {
    const char* dir = getActiveValue("logDir").cstr();
    for (const char* name : {"connects", "log"}) {
        std::string path = std::string(dir) + "/" + name;
        if (chown(path.c_str(), static_cast<uid_t>(userId), static_cast<gid_t>(groupId)) != 0) {
            // The file may not exist yet; it is created by the daemon's user then.
        }
    }
}
