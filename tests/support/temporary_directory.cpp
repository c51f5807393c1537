/*
 * Makes a uniquely named directory on disk, puts files below its path on request and deletes the
 * whole tree when the object dies. A free function reads any file back byte for byte.
 */
#include "support/temporary_directory.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pairhub::test {

TemporaryDirectory::TemporaryDirectory() {
    // mkdtemp writes the unique name over the six X's in place, so the pattern has to be a
    // writable string; after the call it holds the created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "pairhubd-test-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = std::filesystem::canonical(pattern);
}

TemporaryDirectory::~TemporaryDirectory() {
    // With an error code, remove_all reports a file system failure there instead of throwing out
    // of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TemporaryDirectory::write_file(const std::string& relative,
                                    const std::string& contents) const {
    const std::filesystem::path file = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
}

void TemporaryDirectory::write_private_file(const std::string& relative,
                                            const std::string& contents) const {
    write_file(relative, contents);
    std::filesystem::permissions(
        std::filesystem::path(path_) / relative,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace pairhub::test
