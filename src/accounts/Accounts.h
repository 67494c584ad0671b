// The accounts file: one record per line, "name:stored form:e-mail". The file
// is read anew by every operation; nothing is cached.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class Accounts {
public:
    // The accounts file at `path` (normally "accounts" in the configuration directory).
    explicit Accounts(std::string path);
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    const std::string& getPath() const { return path; }

    // Guards every read-modify-write of the file within this process. The
    // public operations below take it themselves, except getByID and
    // replaceRecord, whose callers hold it. The editing operations also hold
    // an exclusive flock on "<file>.lock" (taken after the mutex), which
    // serialises them with the password tools and other processes, and read
    // the file anew under it.
    std::mutex& getMutex() { return mutex; }

    // Copies the stored form and e-mail address of the first record named `id`
    // into the buffers (each cut to size - 1 characters); both stay empty when
    // there is no such record. Caller holds the mutex.
    void getByID(const char* id, char* password, char* email, int size);
    // Appends a record; "ID already in use." when the name has one already.
    void addAccount(const char* id, const char* storedPassword, const char* email);
    // Replaces every record of `id`, keeping its e-mail address. Throws
    // "Unknown user." without touching the file when there is no record.
    void setPassword(const char* id, const char* storedPassword);
    // Returns when `clearPassword` matches the stored form of `id`; throws
    // "Unknown user." or "Invalid password." otherwise.
    void checkPassword(const char* id, const char* clearPassword);
    // Deletes every record of `id`.
    void removeAccount(const char* id);
    // The names of the records in file order, each once. Throws "Cannot open
    // <path>." when the file cannot be read.
    std::vector<std::string> listIds();
    // Replaces every line that starts with "id:" by `line` (empty deletes it).
    // Caller holds the mutex.
    void replaceRecord(const char* id, const char* line);

    // Every colon and line feed becomes an underscore, so no field can split a record.
    static std::string sanitizeField(const char* text);
    // A password counts with its first kMaxPasswordLength characters only,
    // wherever it is stored or checked: what the password tools read.
    static constexpr size_t kMaxPasswordLength = 19;
    static std::string significantPart(const char* clearPassword);
    // A new stored form of the significant part: libcrypt's yescrypt (or
    // SHA-512) with a fresh random salt.
    static std::string storedForm(const char* clearPassword);
    // True when the significant part of `clearPassword` gives `stored` by the
    // method `stored` names: a "$id$" setting, or the traditional 11
    // characters of crypt with salt "YQ". An empty `clearPassword` never matches.
    static bool matchesStoredForm(const char* clearPassword, const char* stored);

private:
    void rewrite(const std::string& content);

    std::string path;
    // The accounts mutex (lock order: with the store and queue mutexes, above
    // the cross-process file lock): serialises this process's operations.
    std::mutex mutex;
};
