#include "app/windows_file_names.h"

#include <algorithm>

namespace pairhub::platform {

namespace {

char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower_ascii(x) == lower_ascii(y);
           });
}

}  // namespace

bool is_windows_device_name(std::string_view component) {
    component = component.substr(0, component.find('.'));
    while (!component.empty() && component.back() == ' ') {
        component.remove_suffix(1);
    }
    static constexpr std::string_view kPlain[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (std::string_view name : kPlain) {
        if (equals_ignoring_case(component, name)) {
            return true;
        }
    }
    if (component.size() < 4 || !(equals_ignoring_case(component.substr(0, 3), "com") ||
                                  equals_ignoring_case(component.substr(0, 3), "lpt"))) {
        return false;
    }
    // A digit, or a superscript one, two or three in UTF-8.
    const std::string_view number = component.substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xc2\xb9" ||
           number == "\xc2\xb2" || number == "\xc2\xb3";
}

bool names_plain_windows_file(std::string_view path) {
    std::size_t drive_colon = std::string_view::npos;
    if (path.size() >= 2 && path[1] == ':') {
        drive_colon = 1;
    } else if (path.size() >= 6 &&
               (path.substr(0, 4) == "\\\\?\\" || path.substr(0, 4) == "\\\\.\\") &&
               path[5] == ':') {
        drive_colon = 5;
    }
    for (std::size_t i = path.find(':'); i != std::string_view::npos; i = path.find(':', i + 1)) {
        if (i != drive_colon) {
            return false;
        }
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        if (is_windows_device_name(path.substr(start, end - start))) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace pairhub::platform
