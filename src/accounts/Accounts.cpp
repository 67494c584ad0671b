#include "accounts/Accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "foundation/Directory.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/UniqueFd.h"

namespace {

// Comparison whose time depends only on the lengths, not on where texts differ.
bool constantTimeEquals(const char* a, const char* b) {
    const size_t lengthA = strlen(a);
    const size_t lengthB = strlen(b);
    unsigned char difference = lengthA == lengthB ? 0 : 1;
    for (size_t i = 0; i < lengthA; ++i)
        difference |= static_cast<unsigned char>(a[i] ^ (i < lengthB ? b[i] : 0));
    return difference == 0;
}

// Runs libcrypt; null when the setting names no usable method.
std::string cryptWith(const char* clearPassword, const char* setting) {
    auto data = std::make_unique<crypt_data>();
    const char* result = crypt_rn(clearPassword, setting, data.get(), sizeof(crypt_data));
    std::string form = result && result[0] != '*' ? result : "";
    explicit_bzero(data.get(), sizeof(crypt_data));
    return form;
}

// A copy of a clear password, wiped when it goes.
struct WipedText {
    std::string text;
    ~WipedText() { explicit_bzero(text.data(), text.size()); }
};

// The salt of the traditional stored form, whose two characters are dropped.
constexpr const char* kLegacySalt = "YQ";
constexpr int kRecordFieldSize = 1024;
// A rewrite's temporary file: the accounts file's name, this and six characters.
constexpr const char* kTemporarySuffix = ".tmp-";

// Holds an exclusive lock shared with every other process that edits the
// accounts file: on "<file>.lock" beside it, or on the directory itself when
// that file cannot be made. A lock on the accounts file itself would not do:
// a rewrite renames a new file over it.
class CrossProcessLock {
public:
    explicit CrossProcessLock(const std::string& accountsPath) {
        const std::string lockPath = accountsPath + ".lock";
        fd.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            fd.reset(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0)
            fd.reset(::open(directoryOf(accountsPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Without its directory there is no file to edit either; the
        // operation then fails with its own message.
        if (fd.get() < 0 && errno == ENOENT)
            return;
        if (fd.get() < 0)
            throw new Exception("Cannot lock the accounts file.");
        int result;
        while ((result = flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (result != 0)
            throw new Exception("Cannot lock the accounts file.");
    }
    // Closing the descriptor releases the lock.
    ~CrossProcessLock() = default;
    CrossProcessLock(const CrossProcessLock&) = delete;
    CrossProcessLock& operator=(const CrossProcessLock&) = delete;

    static std::string directoryOf(const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    }

private:
    UniqueFd fd;
};

// Temporary files of a rewrite that was killed before its rename: the name
// of the accounts file, kTemporarySuffix and six characters of mkostemp. Only called
// under the cross-process lock, so no rewrite is under way.
void removeStaleTemporaryFiles(const std::string& accountsPath) {
    const std::string directory = CrossProcessLock::directoryOf(accountsPath);
    const size_t slash = accountsPath.rfind('/');
    const std::string prefix =
        (slash == std::string::npos ? accountsPath : accountsPath.substr(slash + 1)) +
        kTemporarySuffix;
    for (const std::string& name : Directory(directory).names()) {
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
            continue;
        bool generated = true;
        for (size_t i = prefix.size(); i < name.size(); ++i)
            generated = generated && isalnum(static_cast<unsigned char>(name[i]));
        struct stat st;
        const std::string full = directory + (directory.back() == '/' ? "" : "/") + name;
        if (generated && lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            unlink(full.c_str());
    }
}

}  // namespace

Accounts::Accounts(std::string path) : path(std::move(path)) {}

std::string Accounts::sanitizeField(const char* text) {
    std::string field(text ? text : "");
    for (char& c : field)
        if (c == ':' || c == '\n')
            c = '_';
    return field;
}

std::string Accounts::significantPart(const char* clearPassword) {
    std::string part = clearPassword ? clearPassword : "";
    if (part.size() > kMaxPasswordLength)
        part.resize(kMaxPasswordLength);
    return part;
}

std::string Accounts::storedForm(const char* clearPassword) {
    const WipedText significant{significantPart(clearPassword)};
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Null entropy lets libcrypt take random bytes from the operating system.
    for (const char* method : {"$y$", "$6$"}) {
        if (!crypt_gensalt_rn(method, 0, nullptr, 0, setting, sizeof setting))
            continue;
        std::string form = cryptWith(significant.text.c_str(), setting);
        if (!form.empty())
            return form;
    }
    throw new Exception("Cannot compute the stored password form.");
}

bool Accounts::matchesStoredForm(const char* clearPassword, const char* stored) {
    // An empty password never opens an account, whatever the record holds.
    if (!clearPassword || !*clearPassword || !stored || !*stored)
        return false;
    const WipedText significant{significantPart(clearPassword)};
    if (stored[0] == '$') {
        const std::string computed = cryptWith(significant.text.c_str(), stored);
        return !computed.empty() && constantTimeEquals(computed.c_str(), stored);
    }
    const std::string computed = cryptWith(significant.text.c_str(), kLegacySalt);
    return computed.size() > 2 && constantTimeEquals(computed.c_str() + 2, stored);
}

void Accounts::getByID(const char* id, char* password, char* email, int size) {
    if (size < 20)
        throw new Exception("Accounts::getByID: size = %d.", size);
    FilePointer file(fopen(path.c_str(), "re"));
    if (!file)
        throw new Exception("Cannot open %s.", path.c_str());
    password[0] = '\0';
    email[0] = '\0';
    const std::string name = sanitizeField(id);
    char line[kRecordFieldSize];
    char fieldName[kRecordFieldSize], fieldForm[kRecordFieldSize], fieldEmail[kRecordFieldSize];
    while (fgets(line, sizeof line, file.get())) {
        line[strcspn(line, "\n")] = '\0';
        fieldEmail[0] = '\0';
        if (sscanf(line, "%1023[^:]:%1023[^:]:%1023[^:\n]", fieldName, fieldForm, fieldEmail) < 2)
            continue;
        if (name == fieldName) {
            snprintf(password, static_cast<size_t>(size), "%s", fieldForm);
            snprintf(email, static_cast<size_t>(size), "%s", fieldEmail);
            break;
        }
    }
}

void Accounts::addAccount(const char* id, const char* storedPassword, const char* email) {
    const std::string name = sanitizeField(id);
    const std::string form = sanitizeField(storedPassword);
    const std::string address = sanitizeField(email);
    std::lock_guard<std::mutex> guard(mutex);
    const CrossProcessLock fileLock(path);
    char foundForm[kRecordFieldSize], foundEmail[kRecordFieldSize];
    getByID(name.c_str(), foundForm, foundEmail, kRecordFieldSize);
    if (foundForm[0])
        throw new Exception("ID already in use.");

    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (fd.get() < 0)
        throw new Exception("Cannot write to the accounts file.");
    std::string record = name + ":" + form + ":" + address + "\n";
    // A last line without its line feed (an edit by hand) must not swallow the record.
    struct stat st;
    char last = '\n';
    if (fstat(fd.get(), &st) == 0 && st.st_size > 0 &&
        pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
        record.insert(0, "\n");
    if (!fd.writeAll(record) || fsync(fd.get()) != 0 || !fd.close())
        throw new Exception("Cannot write to the accounts file.");
}

void Accounts::setPassword(const char* id, const char* storedPassword) {
    const std::string name = sanitizeField(id);
    const std::string form = sanitizeField(storedPassword);
    std::lock_guard<std::mutex> guard(mutex);
    const CrossProcessLock fileLock(path);
    char foundForm[kRecordFieldSize], foundEmail[kRecordFieldSize];
    getByID(name.c_str(), foundForm, foundEmail, kRecordFieldSize);
    if (!foundForm[0])
        throw new Exception("Unknown user.");
    const std::string record = name + ":" + form + ":" + foundEmail + "\n";
    replaceRecord(name.c_str(), record.c_str());
}

void Accounts::checkPassword(const char* id, const char* clearPassword) {
    const std::string name = sanitizeField(id);
    std::lock_guard<std::mutex> guard(mutex);
    char foundForm[kRecordFieldSize], foundEmail[kRecordFieldSize];
    getByID(name.c_str(), foundForm, foundEmail, kRecordFieldSize);
    if (!foundForm[0])
        throw new Exception("Unknown user.");
    if (!matchesStoredForm(clearPassword, foundForm))
        throw new Exception("Invalid password.");
}

void Accounts::removeAccount(const char* id) {
    std::lock_guard<std::mutex> guard(mutex);
    const CrossProcessLock fileLock(path);
    replaceRecord(id, "");
}

std::vector<std::string> Accounts::listIds() {
    std::lock_guard<std::mutex> guard(mutex);
    FilePointer file(fopen(path.c_str(), "r"));
    if (!file)
        throw new Exception("Cannot open %s.", path.c_str());
    std::vector<std::string> ids;
    std::set<std::string> seen;
    char line[kRecordFieldSize];
    char fieldName[kRecordFieldSize], fieldForm[kRecordFieldSize], fieldEmail[kRecordFieldSize];
    // The same reading of a line as getByID's, so a name listed is one found.
    while (fgets(line, sizeof line, file.get())) {
        line[strcspn(line, "\n")] = '\0';
        if (sscanf(line, "%1023[^:]:%1023[^:]:%1023[^:\n]", fieldName, fieldForm, fieldEmail) < 2)
            continue;
        if (seen.insert(fieldName).second)
            ids.push_back(fieldName);
    }
    return ids;
}

void Accounts::replaceRecord(const char* id, const char* line) {
    const std::string key = sanitizeField(id) + ":";
    const std::string replacement(line ? line : "");

    std::string content;
    {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0)
            throw new Exception("Cannot open %s", path.c_str());
        char chunk[8192];
        ssize_t n;
        while ((n = ::read(fd.get(), chunk, sizeof chunk)) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw new Exception("Cannot open %s", path.c_str());
            content.append(chunk, static_cast<size_t>(n));
        }
    }

    bool replaced = false;
    size_t from = 0;
    size_t at;
    while ((at = content.find(key, from)) != std::string::npos) {
        if (at != 0 && content[at - 1] != '\n') {
            from = at + 1;
            continue;
        }
        const size_t lineEnd = content.find('\n', at);
        const size_t end = lineEnd == std::string::npos ? content.size() : lineEnd + 1;
        content.replace(at, end - at, replacement);
        from = at + replacement.size();
        replaced = true;
    }
    if (replaced)
        rewrite(content);
}

// Writes the new content to a temporary file beside the old one and renames
// it over the old one, so a crash leaves either the old or the new file. When
// the directory is not writable or the old owner cannot be kept, the file is
// rewritten in place instead.
void Accounts::rewrite(const std::string& content) {
    removeStaleTemporaryFiles(path);
    struct stat old;
    if (lstat(path.c_str(), &old) != 0)
        throw new Exception("Cannot write %s", path.c_str());

    if (S_ISREG(old.st_mode)) {
        std::string temporaryPath = path + kTemporarySuffix + "XXXXXX";
        UniqueFd fd(mkostemp(temporaryPath.data(), O_CLOEXEC));
        if (fd.get() >= 0) {
            struct stat created;
            bool ownerKept = fstat(fd.get(), &created) == 0 &&
                             ((created.st_uid == old.st_uid && created.st_gid == old.st_gid) ||
                              fchown(fd.get(), old.st_uid, old.st_gid) == 0);
            bool written = ownerKept && fchmod(fd.get(), old.st_mode & 07777) == 0 &&
                           fd.writeAll(content) && fsync(fd.get()) == 0 && fd.close();
            if (written && rename(temporaryPath.c_str(), path.c_str()) == 0) {
                const std::string directory = path.rfind('/') == std::string::npos
                                                  ? std::string(".")
                                                  : path.substr(0, path.rfind('/') + 1);
                UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (dir.get() >= 0)
                    fsync(dir.get());
                return;
            }
            unlink(temporaryPath.c_str());
            if (ownerKept)
                throw new Exception("Cannot write %s", path.c_str());
        }
    }

    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.get() < 0 || !fd.writeAll(content) || fsync(fd.get()) != 0 || !fd.close())
        throw new Exception("Cannot write %s", path.c_str());
}
