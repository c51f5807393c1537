#include "auth/credential_table.h"

#include <ctime>
#include <optional>
#include <set>

#include "app/log_writer.h"
#include "app/platform.h"
#include "json/json_fields.h"

namespace pairhub {

ParsedCredentialTable parse_credential_table(std::string_view text) {
    ParsedCredentialTable parsed;
    // Ids that were given an object already, whether or not it was usable: the first decides.
    std::set<std::string> seen;
    std::size_t p = text.find('{');
    while (p != std::string_view::npos && p < text.size()) {
        const std::size_t open = text.find('"', p);
        if (open == std::string_view::npos) {
            break;
        }
        std::string id;
        const std::optional<std::size_t> close = json_string_end(text, open, &id);
        if (!close) {
            break;
        }
        p = *close;
        const std::size_t colon = json_skip_white(text, p);
        if (colon >= text.size() || text[colon] != ':') {
            continue;
        }
        const std::size_t value = json_skip_white(text, colon + 1);
        if (value >= text.size() || text[value] != '{') {
            continue;
        }
        // The object's own strings are visited too, so an entry nested one level deeper (inside
        // an object a hand edit wrapped around the entries) is still found.
        const std::optional<std::size_t> end = json_object_end(text, value);
        if (!end) {
            continue;
        }
        if (!seen.insert(id).second) {
            ++parsed.skipped;
            continue;
        }
        const std::string_view object = text.substr(value, *end - value);
        CredentialEntry entry;
        if (json_get_string(object, "salt", entry.salt) &&
            json_get_string(object, "hash", entry.hash) && !entry.salt.empty() &&
            !entry.hash.empty()) {
            if (!json_get_string(object, "origin", entry.origin)) {
                entry.origin.clear();
            }
            parsed.table.emplace(std::move(id), std::move(entry));
        } else {
            ++parsed.skipped;
        }
    }
    parsed.unreadable = parsed.table.empty() && text.find("salt") != std::string_view::npos;
    return parsed;
}

std::string format_credential_table(const CredentialTable& table) {
    std::string text = "{\n";
    if (table.empty()) {
        text += "\n";
    }
    std::size_t left = table.size();
    for (const auto& [id, entry] : table) {
        text += "  \"" + json_escape(id) + "\": {\n";
        text += "    \"hash\": \"" + json_escape(entry.hash) + "\",\n";
        text += "    \"salt\": \"" + json_escape(entry.salt) + "\"";
        if (!entry.origin.empty()) {
            text += ",\n    \"origin\": \"" + json_escape(entry.origin) + "\"";
        }
        text += "\n";
        text += --left > 0 ? "  },\n" : "  }\n";
    }
    text += "}\n";
    return text;
}

bool load_credential_table(const std::string& path, CredentialTable& table) {
    std::string text;
    const platform::ReadOutcome read = platform::read_file(path, text);
    if (read != platform::ReadOutcome::read) {
        log_line("credential table not found, starting with empty table: " + path);
        return read == platform::ReadOutcome::absent;
    }
    ParsedCredentialTable parsed = parse_credential_table(text);
    if (parsed.unreadable) {
        log_line(
            "credential table unreadable, starting with empty table; protected devices need "
            "re-registration: " +
            path);
    }
    table = std::move(parsed.table);
    log_line("credential table loaded: " + path + " (" + std::to_string(table.size()) +
             " protected devices)");
    return !parsed.unreadable && parsed.skipped == 0;
}

bool keep_credential_table_aside(const std::string& path) {
    const std::tm local = platform::local_time(std::time(nullptr));
    char stamp[32];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path + ".unloaded-" + std::string(stamp, length);
    for (int attempt = 1; attempt <= 9; ++attempt) {
        const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (platform::rename_without_replacing(path, aside)) {
            log_line("credential table did not load whole, kept aside as: " + aside);
            return true;
        }
    }
    std::string ignored;
    if (platform::read_file(path, ignored) == platform::ReadOutcome::absent) {
        return true;
    }
    log_line("credential table did not load whole and cannot be kept aside, not saved: " + path);
    return false;
}

platform::ReplaceOutcome save_credential_table(const std::string& path,
                                               const CredentialTable& table) {
    return platform::replace_file(path, path + ".tmp", format_credential_table(table));
}

std::string credential_save_line(platform::ReplaceOutcome outcome, const std::string& path) {
    const std::string temp_path = path + ".tmp";
    switch (outcome) {
        case platform::ReplaceOutcome::replaced:
            return "credential table saved: " + path;
        case platform::ReplaceOutcome::cannot_open:
            return "failed to write credential table (cannot open temp file): " + temp_path;
        case platform::ReplaceOutcome::write_failed:
            return "failed to write credential table (write): " + temp_path;
        case platform::ReplaceOutcome::rename_failed:
            break;
    }
    return "failed to write credential table (rename): " + temp_path;
}

}  // namespace pairhub
