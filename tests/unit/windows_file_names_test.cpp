// Which console paths the Windows build refuses to open because the system would take them for
// a device or for another data stream of a file.

#include "app/windows_file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace pairhub::platform {
namespace {

struct PathCase {
    std::string path;
    bool plain;
};

class WindowsFileNamesTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(WindowsFileNamesTest, OnlyPlainFileNamesPass) {
    EXPECT_EQ(names_plain_windows_file(GetParam().path), GetParam().plain) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WindowsFileNamesTest,
    ::testing::Values(
        // Ordinary files under roots of every form.
        PathCase{"C:\\pairhubd/console/index.html", true},
        PathCase{"Z:\\Prüfstand 検証\\pairhubd/console/viewer.js", true},
        PathCase{"\\\\?\\C:\\pairhubd/console/index.html", true},
        PathCase{"\\\\server\\share\\console/style.css", true},
        PathCase{"console/index.html", true},
        // Names that only begin like a device.
        PathCase{"C:\\x/console/connect.js", true}, PathCase{"C:\\x/com10", true},
        PathCase{"C:\\x/lpt", true}, PathCase{"C:\\x/nul_notes.txt", true},
        PathCase{"C:\\x/auxiliary.html", true}, PathCase{"C:\\x/com\xc2\xb4", true},
        // Devices, in any folder, any case, with an extension or trailing spaces.
        PathCase{"C:\\x/CON", false}, PathCase{"C:\\x/con.html", false},
        PathCase{"C:\\x/nul .txt", false}, PathCase{"C:\\x/Aux.js.map", false},
        PathCase{"C:\\x/prn", false}, PathCase{"C:\\x/COM1", false},
        PathCase{"C:\\x/lpt9.css", false}, PathCase{"C:\\x/com0", false},
        PathCase{"C:\\x/COM\xc2\xb9", false}, PathCase{"C:\\x/lpt\xc2\xb3.txt", false},
        PathCase{"C:\\x/conin$", false}, PathCase{"C:\\x/CONOUT$.log", false},
        PathCase{"C:\\x/nul/index.html", false}, PathCase{"C:\\x\\con\\a", false},
        // Colons: data streams and drives anywhere but at the start.
        PathCase{"C:\\x/index.html::$DATA", false}, PathCase{"C:\\x/index.html:secret", false},
        PathCase{"C:\\x/D:/windows/win.ini", false}, PathCase{"console/a:b", false},
        PathCase{"\\\\?\\C:\\x/a:b", false}, PathCase{":", false}));

}  // namespace
}  // namespace pairhub::platform
