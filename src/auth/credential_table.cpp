#include "auth/credential_table.h"

#include <optional>
#include <set>

#include "app/log_writer.h"
#include "app/platform.h"
#include "hub/json_fields.h"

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
        if (!end || !seen.insert(id).second) {
            continue;
        }
        const std::string_view object = text.substr(value, *end - value);
        CredentialEntry entry;
        if (json_get_string(object, "salt", entry.salt) &&
            json_get_string(object, "hash", entry.hash) && !entry.salt.empty() &&
            !entry.hash.empty()) {
            parsed.table.emplace(std::move(id), std::move(entry));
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
        text += "    \"salt\": \"" + json_escape(entry.salt) + "\"\n";
        text += --left > 0 ? "  },\n" : "  }\n";
    }
    text += "}\n";
    return text;
}

void load_credential_table(const std::string& path, CredentialTable& table) {
    std::string text;
    if (!platform::read_file(path, text)) {
        log_line("credential table not found, starting with empty table: " + path);
        return;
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
}

void save_credential_table(const std::string& path, const CredentialTable& table) {
    const std::string temp_path = path + ".tmp";
    switch (platform::replace_file(path, temp_path, format_credential_table(table))) {
        case platform::ReplaceOutcome::replaced:
            log_line("credential table saved: " + path);
            break;
        case platform::ReplaceOutcome::cannot_open:
            log_line("failed to write credential table (cannot open temp file): " + temp_path);
            break;
        case platform::ReplaceOutcome::write_failed:
            log_line("failed to write credential table (write): " + temp_path);
            break;
        case platform::ReplaceOutcome::rename_failed:
            log_line("failed to write credential table (rename): " + temp_path);
            break;
    }
}

}  // namespace pairhub
