#pragma once

// Who besides its owner may read a file, for files that must stay private (a TLS key). Behind the
// platform layer like every other system call; implemented at the end of platform_posix.cpp and
// platform_windows.cpp.

#include <string>

namespace pairhub::platform {

enum class FileExposure {
    // Nobody is let in who should not be, or the system has no such rule to check: on Windows
    // the answer is always this (the files the server makes there are restricted by their access
    // list, and a given file's list is not judged).
    private_enough,
    // The file belongs to this process's user, and its group or others have some access to it.
    own_file_shared,
    // The file belongs to another user (root, say, who lets the server's group read it), and
    // anyone at all may read it.
    readable_by_everyone,
    // Cannot tell: no such file, say. Whatever reads it next will say what is wrong.
    unknown,
};

// The exposure of the file the path names, following links to it.
FileExposure file_exposure(const std::string& path);

}  // namespace pairhub::platform
