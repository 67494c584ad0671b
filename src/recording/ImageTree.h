// The tree the image builder reads when a session's data track holds
// symbolic links. The builder follows links (a linked file or directory must
// appear on the disc with its content), so it never sees the session's own
// links: it reads a copy of the track's shape in the session directory, made
// of real directories and of links to checked regular files only.
//
// Checked means: a link of the track itself (made by linkFile or by an
// upload that matched a server file) leads to a regular file, or into the
// export directory; a link found below a linked directory leads into the
// export directory, as list and stat see it. Anything else is left out, as
// are loops, devices and pipes. The builder writes the boot information
// table into the isolinux boot file, so that file is a copy of its own,
// never a link to the file it came from.
//
// Move-only; the destructor removes the tree. A tree left by a killed daemon
// goes when the session is opened again.
#pragma once

#include <string>
#include <vector>

class ExportDirectory;

class ImageTree {
public:
    // Files above this size are never copied: no boot file is so large.
    static constexpr long long kMaxCopyBytes = 1 << 20;

    ImageTree() = default;
    ~ImageTree();
    ImageTree(ImageTree&& other) noexcept;
    ImageTree& operator=(ImageTree&& other) noexcept;
    ImageTree(const ImageTree&) = delete;
    ImageTree& operator=(const ImageTree&) = delete;

    // The tree for `dataDirectory`, made below `workDirectory` (the session
    // directory); the files at the relative paths in `copies` become copies.
    // Nothing is made (built() false) when the data directory holds no link:
    // the builder then reads it as it is. Raises "can't make CD-image" when
    // the tree cannot be made.
    static ImageTree build(const std::string& dataDirectory, const std::string& workDirectory,
                           const ExportDirectory& exports, const std::vector<std::string>& copies);
    // Whether `directory`, or anything below it, is a symbolic link.
    static bool holdsLinks(const std::string& directory);

    bool built() const { return !top.empty(); }
    // The directory to build the image from.
    std::string path() const { return top + "/data"; }

private:
    explicit ImageTree(std::string top) : top(std::move(top)) {}
    void remove();

    std::string top;  // the temporary directory holding the tree; empty when none
};
