#include "net/console_files.h"

#include "app/platform.h"
#include "net/plain_response.h"

namespace pairhub {

namespace http = boost::beast::http;

namespace {

struct SuffixType {
    std::string_view suffix;
    const char* type;
};

// No two suffixes can end the same path, so the order does not matter.
constexpr SuffixType kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".map", "application/json"},
};

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The target with its query and fragment cut off, "/" and "" standing for the default document.
std::string request_path(std::string_view target) {
    target = target.substr(0, target.find('?'));
    target = target.substr(0, target.find('#'));
    if (target.empty() || target == "/") {
        return "/index.html";
    }
    return std::string(target);
}

}  // namespace

const char* content_type_for(std::string_view path) {
    for (const SuffixType& entry : kContentTypes) {
        if (ends_with(path, entry.suffix)) {
            return entry.type;
        }
    }
    return "application/octet-stream";
}

http::response<http::string_body> serve_console_file(
    const http::request<http::string_body>& request, const std::string& web_root) {
    const std::string path = request_path(request.target());
    if (path.front() != '/' || path.find("..") != std::string::npos) {
        return make_plain_response(http::status::bad_request, "400 Bad Request\n");
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        return make_plain_response(http::status::method_not_allowed, "405 Method Not Allowed\n");
    }

    // A NUL would end the name early and open some other file.
    std::string contents;
    const platform::ReadOutcome read =
        path.find('\0') == std::string::npos
            ? platform::read_regular_file_within(web_root, path, contents)
            : platform::ReadOutcome::absent;
    if (read == platform::ReadOutcome::absent) {
        return make_plain_response(http::status::not_found, "404 Not Found: " + path + "\n");
    }
    // Part of a file would be kept by browsers as if it were the whole.
    if (read == platform::ReadOutcome::failed) {
        return make_plain_response(http::status::internal_server_error,
                                   "500 Internal Server Error\n");
    }

    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::server, kServerName);
    response.set(http::field::content_type, content_type_for(path));
    // The type is the one the server chose: a browser must not guess another from the bytes and
    // run a file that was served as an image or as text as a script or a page.
    response.set("X-Content-Type-Options", "nosniff");
    // Pages are revalidated on every use; the assets they load are kept for a day.
    response.set(http::field::cache_control,
                 path.find(".html") != std::string::npos ? "no-cache" : "max-age=86400");
    if (request.version() >= 11) {
        response.set(http::field::connection, "close");
    }
    // What was read, which is the file's size unless it changed while it was read.
    response.set(http::field::content_length, std::to_string(contents.size()));
    if (request.method() == http::verb::get) {
        response.body() = std::move(contents);
    }
    return response;
}

}  // namespace pairhub
