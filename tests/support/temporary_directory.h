#pragma once

#include <string>

namespace pairhub::test {

// A fresh directory under the system's temporary directory, removed with everything in it.
// Its path is canonical, as the server sees its own location.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    // Creates `relative` (and its parent directories) with the given contents.
    void write_file(const std::string& relative, const std::string& contents) const;
    // The same, readable and writable by its owner only, as a private key has to be.
    void write_private_file(const std::string& relative, const std::string& contents) const;

  private:
    std::string path_;
};

// The whole content of a file, its bytes unchanged; empty when it cannot be read.
std::string read_bytes(const std::string& path);

}  // namespace pairhub::test
