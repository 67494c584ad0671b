/*
 * Turns a posted editor form into saved configuration values and fills the editor page from them.
 * decodeForm makes one "name=value" line per field; applyEditorForm parses these into editor
 * values, checks the password, copies the editor values to the file values and saves. applyMarkers
 * and the HTML builders read the editor values and messages back, so a refused form can be shown
 * again as it was typed when the same Config is passed. Active values are not changed here, which
 * is why a successful save records a pending reload.
 */
#include "config/ConfigEditor.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Html.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"

namespace {

// The posted fields whose values never reach the log.
bool isSecretField(const std::string& name) {
    return name == "password" || name == "newPassword" || name == "newPassword2";
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty.
void replaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
    for (size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + replacement.size()))
        text.replace(at, pattern.size(), replacement);
}

// The speeds a selection list offers for device item `name`, and their suffix.
bool speedAdmitted(const std::string& name, int v, const char*& suffix) {
    // Set before any return, so the caller has a suffix whatever the answer. The order of the
    // tests below matters: ".DVD-RAM" also contains ".DVD-" and must be caught first, and plain
    // ".DVD" is matched at the end of the name because it begins all the other DVD media.
    suffix = "x";
    if (name.find(".priority") != std::string::npos) {
        suffix = "";
        return v <= 9;
    }
    if (name.find(".DVD-RAM") != std::string::npos)
        return v <= 8;
    // Admits 1, 2, 4, 6, 8, 10 and 12. Plain DVD adds 16, 20, 24, 28 and 32, the other DVD kinds
    // add 16, and the CD media go on in steps of 4 from 16 up to the caller's limit of 64.
    const bool evenStep = v == 1 || (v % 2 == 0 && v <= 12);
    if (name.ends_with(".DVD"))
        return evenStep || (v >= 16 && v <= 32 && v % 4 == 0);
    if (name.find(".DVD-") != std::string::npos || name.find(".DVD+") != std::string::npos)
        return evenStep || v == 16;
    return evenStep || (v >= 16 && v % 4 == 0);
}

// The order here is the order of the medium columns in writerTableRows.
constexpr const char* kMedia[] = {"CD",     "CD-R",  "CD-RW",    "DVD",    "DVD-R",
                                  "DVD-RW", "DVD+R", "DVD+R_DL", "DVD+RW", "DVD-RAM"};

}  // namespace

// The mutex is created on the first call and is the same one for every caller. The functions below
// do not take it themselves.
std::mutex& ConfigEditor::lock() {
    static std::mutex configurationLock;
    return configurationLock;
}

bool ConfigEditor::passwordMatches(const std::string& typed,
                                   const std::optional<std::string>& stored) {
    // Without a stored password nothing matches, not even an empty input.
    if (!stored)
        return false;
    // Every byte of the longer text is looked at whatever differs, so the
    // time taken tells nothing about where the texts part.
    const size_t n = std::max(typed.size(), stored->size());
    // Unequal lengths count as a difference from the start. Otherwise the zero padding below would
    // make a text equal to the same text followed by zero bytes.
    unsigned char difference = typed.size() == stored->size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < typed.size() ? static_cast<unsigned char>(typed[i]) : 0;
        const unsigned char b = i < stored->size() ? static_cast<unsigned char>((*stored)[i]) : 0;
        // Differences are only ever added, so one unequal byte keeps the result non-zero to the
        // end.
        difference |= static_cast<unsigned char>(a ^ b);
    }
    return difference == 0;
}

// Decodes in one pass and turns each "&" into a line end, the separator applyEditorForm splits at.
// An incomplete or non-hexadecimal "%" sequence is kept as it stands.
std::string ConfigEditor::decodeForm(const std::string& body) {
    std::string form;
    form.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '&') {
            form += '\n';
        } else if (c == '+') {
            form += ' ';
        } else if (c == '%' && i + 2 < body.size() && Integer::hexDigitValue(body[i + 1]) >= 0 &&
                   Integer::hexDigitValue(body[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A.
            const int byte =
                Integer::hexDigitValue(body[i + 1]) * 16 + Integer::hexDigitValue(body[i + 2]);
            // Bytes outside ASCII become "_" one by one, so the two-byte UTF-8 sequence "%C3%A9"
            // ends up as "__".
            form += byte >= 128 ? '_' : static_cast<char>(byte);
            i += 2;
        } else if (c == '\r') {
            form += '\n';
            // CR LF counts as one line end, a lone CR as one too.
            if (i + 1 < body.size() && body[i + 1] == '\n')
                ++i;
        } else {
            form += c;
        }
    }
    return form;
}

// Nothing reaches the file values or the disk until the current password has been confirmed. The
// refusals are thrown as pointers, so a handler has to catch Exception*.
void ConfigEditor::applyEditorForm(Config& config, const std::string& form) {
    Log& log = Log::instance();
    struct Pair {
        std::string name, value;
    };
    std::vector<Pair> pairs;
    const size_t end = form.size();
    for (size_t at = 0;;) {
        while (at < end && (form[at] == '\n' || form[at] == ' '))
            ++at;
        if (at >= end)
            break;
        const size_t nameStart = at;
        while (at < end && form[at] != '\n' && form[at] != ' ' && form[at] != '=')
            ++at;
        std::string name = form.substr(nameStart, at - nameStart);
        while (at < end && form[at] == ' ')
            ++at;
        // A word with no "=" after it is dropped and parsing goes on at the next character: "foo
        // bar=1" yields only bar with the value 1.
        if (at >= end || form[at] != '=')
            continue;
        // The value runs to the line end, with its spaces and any further "=" kept.
        const size_t valueStart = ++at;
        while (at < end && form[at] != '\n')
            ++at;
        pairs.push_back({std::move(name), form.substr(valueStart, at - valueStart)});
    }
    if (log.debugWanted("POST")) {
        std::string shown;
        for (const Pair& pair : pairs)
            shown += pair.name + "=" + (isSecretField(pair.name) ? "" : pair.value) + "\n";
        log.debug("POST", "%s", shown.c_str());
    }

    std::string newPassword, confirmation;
    bool changeAsked = false;
    // Pairs are applied in form order, so the last of several fields with the same name wins;
    // checkboxPair depends on this. The new password is only remembered here, as the current one
    // has not been checked yet.
    for (const Pair& pair : pairs) {
        if (pair.name == "newPassword") {
            newPassword = pair.value;
            changeAsked = true;
        } else if (pair.name == "newPassword2") {
            confirmation = pair.value;
            changeAsked = true;
        } else {
            const int index = config.findItem(pair.name.c_str());
            if (index < 0)
                continue;  // a button or another field without an item
            ConfigItem& item = config.item(index);
            item.editorValue = item.parse(pair.value.c_str());
        }
    }

    ConfigItem& password = config.item(config.itemIndex("password"));
    const std::string typed = std::get<String>(password.editorValue).str();
    if (!passwordMatches(typed, config.readPassword())) {
        password.editorMessage = kInvalidPassword;
        throw new Exception("Invalid password");
    }
    if (changeAsked) {
        // Also refuses a form that carries only one of the two fields, unless that field is empty,
        // since the other one stays empty.
        if (!passwordMatches(newPassword, confirmation)) {
            password.editorMessage = kDoNotMatch;
            throw new Exception("Do not match");
        }
        config.writePassword(String(newPassword.c_str()));
        password.editorValue = String(newPassword.c_str());
    }
    for (int i = 0; i < config.itemCount(); ++i) {
        ConfigItem& item = config.item(i);
        // The password is kept in its own file. Copying its typed value to the file value would
        // let save write it to the main file.
        if (item.name.str() != "password")
            item.fileValue = item.editorValue;
    }
    config.save();
    // Level 95 gives way to a recorded error of level 100, because setError accepts only a higher
    // level than the present one.
    config.setError(95, String("Reload config pending"),
                    String("Close all connections to Dravnel!"));
}

std::string ConfigEditor::deviceSelect(const Config& config, const std::string& key,
                                       const std::string& medium) {
    const std::string name = key + "." + medium;
    int current = 0;
    const int index = config.findItem(name.c_str());
    // A missing or non-integer item leaves `current` at 0. No number is then marked as selected
    // and the list starts at its first entry, "-".
    if (index >= 0 && config.item(index).isInteger())
        current = std::get<Integer>(config.item(index).editorValue).value;
    const std::string shown = Html::escape(name);
    std::string select = "<select name=\"" + shown + "\" size=\"1\"><option value=\"0\">-</option>";
    for (int v = 1; v <= 64; ++v) {
        const char* suffix;
        if (!speedAdmitted(name, v, suffix))
            continue;
        const std::string number = std::to_string(v);
        select += std::string("<option") + (v == current ? " selected" : "") + " value=\"" +
                  number + "\">" + number + suffix + "</option>";
    }
    return select + "</select>\n";
}

std::string ConfigEditor::writerTableRows(const Config& config) {
    const std::string cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
    std::string rows;
    // Each row has 13 cells: the number counted from 1, the priority, the name and the ten media.
    for (int i = 0; i < config.writers.count; ++i) {
        const WriterInfo& writer = config.writers[i];
        const std::string key = writer.key.str();
        rows += "<tr>" + cell + std::to_string(i + 1) + "</td>" + cell +
                deviceSelect(config, key, "priority") + "</td>" + cell +
                Html::escape(writer.name.str()) + "</td>";
        for (const char* medium : kMedia)
            rows += cell + deviceSelect(config, key, medium) + "</td>";
        rows += "</tr>";
    }
    return rows;
}

std::string ConfigEditor::levelSelect(const Config& config, const std::string& name) {
    static const char* const labels[] = {
        "<i18n>Never</i18n>", "<i18n>Option</i18n> (<i18n>off</i18n>)",
        "<i18n>Option</i18n> (<i18n>on</i18n>)", "<i18n>Always</i18n>"};
    const ConfigItem& item = config.item(config.itemIndex(name.c_str()));
    // The level is compared as text, so a value other than "0" to "3" selects no option. An
    // unknown item name has already thrown in itemIndex.
    const std::string value = ConfigItem::plainText(item.editorValue);
    std::string select = "<select name=\"" + Html::escape(name) + "\" size=\"1\">\n";
    for (int v = 0; v < 4; ++v) {
        const std::string number = std::to_string(v);
        select += std::string("\t<option ") + (value == number ? "selected " : "") + "value=\"" +
                  number + "\">" + labels[v] + "</option>\n";
    }
    return select + "</select>";
}

// Browsers do not post an unchecked box, so the hidden field sends "off" in its place. A checked
// box posts "off" and then "on", and applyEditorForm keeps the later one; the hidden field must
// therefore stay first.
std::string ConfigEditor::checkboxPair(const Config& config, const std::string& name) {
    const std::string shown = Html::escape(name);
    return "<input type=\"hidden\" name=\"" + shown + "\" value=\"off\"><input type=\"checkbox\"" +
           " name=\"" + shown + "\" value=\"on\"" +
           (config.getEditorBoolean(name.c_str()) ? " checked=\"checked\"" : "") + "> " + shown;
}

// Edits the page in place, in three passes: fixed markers, item values, then comment markers. A
// SELECT or Error marker that names no item throws and leaves the page partly filled.
void ConfigEditor::applyMarkers(const Config& config, std::string& page) {
    Log& log = Log::instance();
    replaceAll(page, "<!-- writers -->", writerTableRows(config));
    replaceAll(page, "@GROUP@", Html::escape(config.groupName.str()));
    replaceAll(page, "@USER@", Html::escape(config.userName.str()));

    // "@name@" with at most 22 characters between the two "@".
    for (size_t at = page.find('@'); at != std::string::npos;) {
        const size_t second = page.find('@', at + 1);
        if (second == std::string::npos)
            break;
        // The distance includes the first "@", so 23 means 22 characters between them. A pair that
        // is too long or names no item is skipped whole; its second "@" is not tried as an opening
        // one.
        if (second - at > 23) {
            at = page.find('@', second + 1);
            continue;
        }
        const std::string name = page.substr(at + 1, second - at - 1);
        const int index = config.findItem(name.c_str());
        if (index < 0) {
            log.debug("HTTPServer::serve", "replace error: %s does not exist", name.c_str());
            at = page.find('@', second + 1);
            continue;
        }
        const std::string value =
            Html::escape(ConfigItem::plainText(config.item(index).editorValue));
        page.replace(at, second + 1 - at, value);
        // Continues behind the inserted value, so an "@" inside it is not taken for a marker.
        at = page.find('@', at + value.size());
    }

    // "<!-- X -->" with at most 34 characters in X.
    for (size_t at = page.find("<!-- "); at != std::string::npos;) {
        const size_t close = page.find(" -->", at + 5);
        if (close == std::string::npos)
            break;
        // 39 is the 5 characters of the opening plus the 34 allowed.
        if (close - at > 39) {
            at = page.find("<!-- ", close + 4);
            continue;
        }
        const std::string x = page.substr(at + 5, close - at - 5);
        std::string replacement;
        bool replaced = true;
        const int index = config.findItem(x.c_str());
        // The prefix is tested first, and the rest of the marker is the item name: "SELECTabc"
        // builds the level list of item abc.
        if (x.compare(0, 6, "SELECT") == 0) {
            replacement = levelSelect(config, x.substr(6));
        } else if (index >= 0 && config.item(index).isBoolean()) {
            replacement = checkboxPair(config, x);
        } else if (x.ends_with("Help") && config.findItem(x.substr(0, x.size() - 4).c_str()) >= 0) {
            // The item's description, translated like the page's own texts.
            const ConfigItem& described =
                config.item(config.findItem(x.substr(0, x.size() - 4).c_str()));
            replacement = described.description().empty()
                              ? ""
                              : "<small class=\"help\"><i18n>" + Html::escape(described.description()) +
                                    "</i18n></small>";
        } else if (x.ends_with("Error")) {
            // The item name is what precedes "Error", so "passwordError" shows the message
            // applyEditorForm left at the password item. It becomes empty text when there is no
            // message.
            const std::string name = x.substr(0, x.size() - 5);
            replacement = config.item(config.itemIndex(name.c_str())).editorMessage.str();
        } else {
            replaced = false;
        }
        if (!replaced) {
            // Ordinary comments of the page stay as they are.
            at = page.find("<!-- ", close + 4);
            continue;
        }
        page.replace(at, close + 4 - at, replacement);
        at = page.find("<!-- ", at + replacement.size());
    }
}
