// The checksum listing of linkFile ... md5: for every file of a tree its MD5
// digest as a code line 710 ("digest  path", the form of common checksum
// listings), with code lines 711 telling the KB read so far.
//
// Inside a directory a link is listed only when it leads to a file inside
// the export directory; links to directories are not descended, so the walk
// never loops, and a link that leads outside ends the listing.
#pragma once

#include <functional>
#include <string>

class ExportDirectory;

class Md5Listing {
public:
    static constexpr int kDigestCode = 710;
    static constexpr int kProgressCode = 711;
    static constexpr size_t kPiece = 65536;
    static constexpr long long kProgressKB = 1024;

    // Receives each code line: the code and its text.
    using Sink = std::function<void(int code, const std::string& text)>;

    Md5Listing(const ExportDirectory& exports, Sink sink);

    // Lists the file or tree at `source` (a path already checked to lie in
    // the export directory, or a file of the server's own) under the names
    // of `target`. Raises "Cannot read the directory <source> on the server"
    // or "Cannot read <source> on the server".
    void list(const std::string& source, const std::string& target);

    // The digest of the file at `path` as 32 lowercase hexadecimal digits;
    // `progress` is called with the KB counted whenever they reach kProgressKB.
    // Raises "Cannot read <path> on the server".
    static std::string digestOf(const std::string& path,
                                const std::function<void(long long)>& progress);

private:
    void listFile(const std::string& source, const std::string& target);
    void listDirectory(const std::string& source, const std::string& target);

    const ExportDirectory& exports;
    Sink sink;
};
