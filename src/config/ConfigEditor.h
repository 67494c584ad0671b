// The web configuration editor: applying a posted form to a configuration
// (administrator password, password change, saving the file), and the
// editor markers that fill the editor pages with item values, selection
// lists, checkbox pairs, verdicts and the writer table.
//
// The editor never changes a published configuration. A POST works on a
// private copy (Config::copy) under the configuration lock; the web server
// publishes a copy of it once the form is saved, and builds the response
// page from the private copy, whose editor values and messages then vanish
// with it.
#pragma once

#include <mutex>
#include <optional>
#include <string>

class Config;

class ConfigEditor {
public:
    // The verdicts shown in the password item's message.
    static constexpr const char* kAccepted = "<font color=\"#008000\">OK</font>";
    static constexpr const char* kInvalidPassword =
        "<font color=\"#FF0000\">Invalid password</font>";
    static constexpr const char* kDoNotMatch = "<font color=\"#FF0000\">Do not match</font>";

    // The configuration lock: guards the read-modify-write of the
    // configuration file, the password file and the published file values
    // by editor forms, so two forms never save over each other. Outermost in
    // the lock order; held by the web server across one POST.
    static std::mutex& lock();

    // Applies one decoded form to `config`, a copy that nobody else sees:
    // the pairs into editor values, the password check, a password change,
    // the editor values into file values (but the password's), save, and the
    // "Reload config pending" notice. Throws "Invalid password", "Do not
    // match", the parsers' messages, or a file's failure.
    static void applyEditorForm(Config& config, const std::string& form);

    // Whether `typed` is the stored password; false when none is stored. The
    // comparison takes the same time wherever the texts differ.
    static bool passwordMatches(const std::string& typed, const std::optional<std::string>& stored);

    // The form text of a POST body: "&" to LF, "+" to a blank, "%XX" to its
    // byte (one of 128 or more to "_"), CR and CR LF to LF.
    static std::string decodeForm(const std::string& body);

    // The editor markers, applied in this order: the writer table, @GROUP@
    // and @USER@, "@item@" values, then the comment markers (level selects,
    // checkbox pairs, "...Help" descriptions of items, "...Error" messages).
    // Throws "<name> does not exist"
    // for an "...Error" marker naming no item.
    static void applyMarkers(const Config& config, std::string& page);

    // One table row per writer: number, priority, name and a speed list per medium.
    static std::string writerTableRows(const Config& config);
    // The selection list of the device item "<key>.<medium>".
    static std::string deviceSelect(const Config& config, const std::string& key,
                                    const std::string& medium);
    // The four-level selection list of integer item `name`.
    static std::string levelSelect(const Config& config, const std::string& name);
    // The hidden "off" field and the checkbox of boolean item `name`.
    static std::string checkboxPair(const Config& config, const std::string& name);
};
