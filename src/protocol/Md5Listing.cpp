/*
 * Walks a file or a directory tree, computes an MD5 digest for each regular file through OpenSSL
 * and hands the result lines to the sink. Two paths travel down the tree side by side: source is
 * what gets opened, target only supplies the name shown in the listing. An unreadable entry raises
 * an exception that ends the whole walk, while lines already given to the sink stay delivered.
 */
#include "protocol/Md5Listing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/Directory.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/UniqueFd.h"
#include "protocol/ExportDirectory.h"
#include "protocol/Session.h"

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

Exception* cannotRead(const std::string& path) {
    return new Exception("Cannot read %s on the server", path.c_str());
}

}  // namespace

Md5Listing::Md5Listing(const ExportDirectory& exports, Sink sink)
    : exports(exports), sink(std::move(sink)) {}

void Md5Listing::list(const std::string& source, const std::string& target) {
    struct stat info {};
    // stat follows links, so a source that is itself a link to a directory is walked. If stat
    // fails, listFile is tried and raises the error from digestOf.
    if (stat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        listDirectory(source, target);
    else
        listFile(source, target);
}

std::string Md5Listing::digestOf(const std::string& path,
                                 const std::function<void(long long)>& progress) {
    // Never waits on a pipe or a device someone placed there.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    // The check is made on the open descriptor, so it holds for the very file that is read,
    // whatever happens to the path meanwhile.
    if (!file.valid() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw cannotRead(path);
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        throw cannotRead(path);
    std::vector<unsigned char> piece(kPiece);
    long long kilobytes = 0;
    for (;;) {
        ssize_t n = ::read(file.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw cannotRead(path);
        if (n == 0)
            break;
        EVP_DigestUpdate(context.get(), piece.data(), static_cast<size_t>(n));
        // Each read is rounded up to whole KB: 65536 bytes add 64, so 16 full reads reach the 1024
        // that trigger a report, and a read of 1500 bytes adds 2.
        kilobytes += (n + 1023) / 1024;
        if (kilobytes >= kProgressKB) {
            progress(kilobytes);
            kilobytes = 0;
        }
    }
    // Reports the rest even when it is 0, so an empty file also gets one progress call before its
    // digest.
    progress(kilobytes);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        throw cannotRead(path);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xa7 becomes "a7".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

void Md5Listing::listFile(const std::string& source, const std::string& target) {
    const std::string digest = digestOf(source, [this](long long kilobytes) {
        sink(kProgressCode, std::to_string(kilobytes) + " KB");
    });
    // Leading slashes are dropped, so "/a/b" is listed as "a/b"; a target of slashes alone gives
    // an empty name.
    const size_t start = target.find_first_not_of('/');
    const std::string name = start == std::string::npos ? "" : target.substr(start);
    const std::string line = digest + "  " + Session::encodeName(name);
    Log::instance().log(5, line);
    sink(kDigestCode, line);
}

void Md5Listing::listDirectory(const std::string& source, const std::string& target) {
    const std::optional<std::vector<std::string>> names = Directory::sortedNamesIn(source);
    if (!names)
        throw new Exception("Cannot read the directory %s on the server", source.c_str());

    for (const std::string& name : *names) {
        const std::string path = source + "/" + name;
        const std::string inside = target + "/" + name;
        struct stat info {};
        // lstat looks at the entry itself; stat would hide that it is a link and skip the export
        // check below.
        if (lstat(path.c_str(), &info) != 0)
            throw cannotRead(path);
        if (S_ISLNK(info.st_mode)) {
            const std::optional<std::string> real = exports.resolve(path);
            // Refills info with the link's target, so the test below judges that. A target that is
            // not a regular file is passed over without a line.
            if (!real || stat(real->c_str(), &info) != 0)
                throw cannotRead(path);
            if (S_ISREG(info.st_mode))
                listFile(*real, inside);
        } else if (S_ISDIR(info.st_mode)) {
            listDirectory(path, inside);
        } else if (S_ISREG(info.st_mode)) {
            // Pipes, sockets and devices match no branch and are left out silently.
            listFile(path, inside);
        }
    }
}
