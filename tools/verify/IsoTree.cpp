/*
 * Imports one session's file system through libisofs and copies what a comparison needs into plain
 * maps and strings, so the result holds no libisofs objects. IsoTree::read sets up the library,
 * opens the source, imports the image at the given start block, then walks the node tree once.
 * That walk fills two maps together: entries by exact path, and folded names that lead back to
 * those paths. IsoTree::find relies on both and changes neither.
 */
#include "IsoTree.h"

#include <libisofs.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace {

// libisofs is set up once per process and keeps its messages to itself: a
// failure reaches the caller as an exception with libisofs' text.
void initLibrary() {
    static std::once_flag once;
    // If iso_init fails, the exception leaves the flag unset, so the next read tries again.
    std::call_once(once, [] {
        if (iso_init() < 0)
            throw std::runtime_error("cannot initialise libisofs");
        char never[] = "NEVER";
        char prefix[] = "Dvlverify : ";
        iso_set_msgs_severities(never, never, prefix);
        // Registered only after a successful iso_init, so the two calls stay paired.
        atexit(iso_finish);
    });
}

std::runtime_error isoError(int code) {
    return std::runtime_error(iso_error_to_msg(code));
}

struct ImageDeleter {
    void operator()(IsoImage* image) const { iso_image_unref(image); }
};
struct SourceDeleter {
    void operator()(IsoDataSource* source) const { iso_data_source_unref(source); }
};
struct OptionsDeleter {
    void operator()(IsoReadOpts* options) const { iso_read_opts_free(options); }
};
struct FeaturesDeleter {
    void operator()(IsoReadImageFeatures* features) const {
        iso_read_image_features_destroy(features);
    }
};
struct IteratorDeleter {
    void operator()(IsoDirIter* iterator) const { iso_dir_iter_free(iterator); }
};

std::string text(const char* value) {
    // libisofs may hand back null for an absent text, and building a std::string from null is
    // undefined.
    return value ? value : "";
}

IsoTree::Entry entryOf(IsoNode* node) {
    IsoTree::Entry entry;
    switch (iso_node_get_type(node)) {
        case LIBISO_DIR:
            entry.kind = IsoTree::Entry::kDirectory;
            break;
        case LIBISO_SYMLINK:
            entry.kind = IsoTree::Entry::kSymlink;
            entry.linkTarget = text(iso_symlink_get_dest(reinterpret_cast<IsoSymlink*>(node)));
            break;
        case LIBISO_FILE: {
            entry.kind = IsoTree::Entry::kFile;
            IsoFile* file = reinterpret_cast<IsoFile*>(node);
            entry.size = static_cast<int64_t>(iso_file_get_size(file));
            int count = 0;
            struct iso_file_section* sections = nullptr;
            // On success the section array belongs to the caller, hence the free once its values
            // are copied.
            if (iso_file_get_old_image_sections(file, &count, &sections, 0) == 1) {
                for (int i = 0; i < count; ++i)
                    entry.extents.push_back({sections[i].block, sections[i].size});
                free(sections);
            }
            break;
        }
        default:
            break;
    }
    return entry;
}

template <typename Visit>
void walk(IsoDir* dir, const std::string& prefix, const Visit& visit) {
    IsoDirIter* raw = nullptr;
    if (iso_dir_get_children(dir, &raw) != 1)
        return;
    std::unique_ptr<IsoDirIter, IteratorDeleter> iterator(raw);
    IsoNode* node = nullptr;
    while (iso_dir_iter_next(iterator.get(), &node) == 1) {
        // The root's prefix is empty, so paths have no leading slash: "docs", then "docs/a.txt".
        // IsoTree::find expects this form.
        std::string path = prefix + text(iso_node_get_name(node));
        visit(path, node);
        // A directory is visited before its children. Symbolic links are not followed, so a link
        // cannot make the walk loop.
        if (iso_node_get_type(node) == LIBISO_DIR)
            walk(reinterpret_cast<IsoDir*>(node), path + "/", visit);
    }
}

}  // namespace

std::unique_ptr<IsoTree> IsoTree::read(const std::string& path, int64_t startBlock) {
    initLibrary();
    // The block option takes 32 bits; without this check 4294967296 would wrap to 0 and read the
    // first session instead.
    if (startBlock < 0 || startBlock > UINT32_MAX)
        throw std::runtime_error("no session at block " + std::to_string(startBlock));
    std::string absolute = std::filesystem::absolute(path).string();

    IsoDataSource* rawSource = nullptr;
    int result = iso_data_source_new_from_file(absolute.c_str(), &rawSource);
    if (result < 0)
        throw isoError(result);
    // Owners are declared in order of creation, so on return or on a throw the image is released
    // before the options and source it was imported with.
    std::unique_ptr<IsoDataSource, SourceDeleter> source(rawSource);

    IsoReadOpts* rawOptions = nullptr;
    result = iso_read_opts_new(&rawOptions, 0);
    if (result < 0)
        throw isoError(result);
    std::unique_ptr<IsoReadOpts, OptionsDeleter> options(rawOptions);
    iso_read_opts_set_start_block(options.get(), static_cast<uint32_t>(startBlock));
    // Only names and extents are needed: no ACLs, extended attributes or
    // checksum arrays, and no ISO 9660:1999 tree in place of Joliet.
    iso_read_opts_set_no_aaip(options.get(), 1);
    iso_read_opts_set_no_md5(options.get(), 1);
    iso_read_opts_set_no_iso1999(options.get(), 1);

    IsoImage* rawImage = nullptr;
    result = iso_image_new("Dvlverify", &rawImage);
    if (result < 0)
        throw isoError(result);
    std::unique_ptr<IsoImage, ImageDeleter> image(rawImage);
    IsoReadImageFeatures* rawFeatures = nullptr;
    result = iso_image_import(image.get(), source.get(), options.get(), &rawFeatures);
    if (result < 0)
        throw isoError(result);
    std::unique_ptr<IsoReadImageFeatures, FeaturesDeleter> features(rawFeatures);

    // The constructor is private, which std::make_unique could not call.
    std::unique_ptr<IsoTree> tree(new IsoTree());
    tree->start = startBlock;
    tree->blocks = iso_read_image_features_get_size(features.get());
    tree->volume = text(iso_image_get_volume_id(image.get()));
    tree->system = text(iso_image_get_system_id(image.get()));
    tree->publisher = text(iso_image_get_publisher_id(image.get()));
    tree->preparer = text(iso_image_get_data_preparer_id(image.get()));
    walk(iso_image_get_root(image.get()), "", [&](const std::string& entryPath, IsoNode* node) {
        tree->entries[entryPath] = entryOf(node);
        // emplace keeps the first path when two fold alike: "a-b" and "a_b" both give "A_B". Each
        // still has its own entry under its exact path.
        tree->foldedNames.emplace(folded(entryPath), entryPath);
    });
    return tree;
}

const IsoTree::Entry* IsoTree::find(const std::string& path) const {
    if (auto exact = entries.find(path); exact != entries.end())
        return &exact->second;
    // The exact path goes first so that a folded namesake cannot hide it. Since the request is
    // folded too, "ReadMe.txt" finds "README.TXT". The at() cannot throw, as each folded name was
    // stored together with its entry.
    if (auto name = foldedNames.find(folded(path)); name != foldedNames.end())
        return &entries.at(name->second);
    return nullptr;
}

std::string IsoTree::folded(const std::string& path) {
    std::string out;
    for (char c : path) {
        // isalnum and toupper are undefined for negative values, which a plain char can hold for
        // non-ASCII bytes.
        unsigned char u = static_cast<unsigned char>(c);
        // Works byte by byte and keeps the length: "docs/read me-1.txt" becomes
        // "DOCS/READ_ME_1.TXT".
        out += isalnum(u) || c == '.' || c == '/' ? static_cast<char>(toupper(u)) : '_';
    }
    return out;
}
