/*
 * Checks the credential table from its text form to the file on disk. The first tests cover
 * formatting, tolerant parsing and the round trip between the two, then password verification and
 * salt generation. The file tests share a fixture that gives each test its own directory, the
 * table path, the temporary path used while saving and a table with one entry. They cover saving,
 * saves that fail at different points, loading with its log lines, and moving a damaged file
 * aside. Tables are compared through describe, which turns them into printable text.
 */
#include "auth/credential_table.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/platform.h"
#include "auth/protection.h"
#include "support/log_capture.h"
#include "support/temporary_directory.h"

namespace pairhub {
namespace {

using namespace std::string_literals;
using test::LogCapture;
using test::read_bytes;

// "secret" and "other" under this salt, computed independently of this code base.
constexpr char kSalt[] = "00112233445566778899aabbccddeeff";
// Since these values come from elsewhere, a changed derivation fails here even if hashing and
// verifying still agreed with each other.
constexpr char kSecretHash[] = "0a26b9849e16e24aa50983be479dda4fb62215dcaa5e6f0941f086c5e9881118";
constexpr char kOtherHash[] = "e2fa805553f6e4623a3b3797040180e931564f4f8727faa49554ea713efe1e07";

// Binary mode keeps CR LF and other bytes as given. The stream is a temporary that ends with the
// statement, so the file is flushed and closed before the caller goes on to read or save it.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Changes only ASCII letters, whatever the locale; the digits in a hex text stay as they are.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// Readable on failure: id bytes and the entry's texts.
std::string describe(const CredentialTable& table) {
    std::string out = "{";
    for (const auto& [id, entry] : table) {
        out += " [";
        // Read as unsigned so that byte 0xc3 prints as \xc3. As a negative char it would widen to
        // ffffffc3 and no longer fit the buffer.
        for (const unsigned char c : id) {
            // Quote and backslash are escaped too, so an id that spells out \x01 in four
            // characters looks different from one holding the single byte 0x01.
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
        // The parse tests compare these strings and not the entries, so a field left out here
        // would go unchecked there.
        out += "] salt=" + entry.salt + " hash=" + entry.hash + " origin=" + entry.origin;
    }
    return out + " }";
}

// The order of the list does not matter to the result. With an id listed twice the first entry
// stays, because emplace does not overwrite.
CredentialTable table_of(std::initializer_list<std::pair<std::string, CredentialEntry>> entries) {
    CredentialTable table;
    for (const auto& [id, entry] : entries) {
        table.emplace(id, entry);
    }
    return table;
}

TEST(CredentialTableFormat, LaysTheFileOutByteForByte) {
    const struct {
        const char* name;
        CredentialTable table;
        std::string text;
    } cases[] = {
        {"empty", {}, "{\n\n}\n"},
        {"one", table_of({{"cam", {"aa", "bb"}}}),
         "{\n"
         "  \"cam\": {\n"
         "    \"hash\": \"bb\",\n"
         "    \"salt\": \"aa\"\n"
         "  }\n"
         "}\n"},
        // Ordered by unsigned bytes: upper case before lower case, and a byte above 0x7f last.
        {"three sorted",
         table_of({{"\xc3\xa9", {"s3", "h3"}}, {"z", {"s2", "h2"}}, {"B", {"s1", "h1"}}}),
         "{\n"
         "  \"B\": {\n"
         "    \"hash\": \"h1\",\n"
         "    \"salt\": \"s1\"\n"
         "  },\n"
         "  \"z\": {\n"
         "    \"hash\": \"h2\",\n"
         "    \"salt\": \"s2\"\n"
         "  },\n"
         "  \"\xc3\xa9\": {\n"
         "    \"hash\": \"h3\",\n"
         "    \"salt\": \"s3\"\n"
         "  }\n"
         "}\n"},
        // The address that made an entry comes last, in entries that have one.
        {"with origin", table_of({{"cam", {"aa", "bb", "10.0.0.5"}}, {"door", {"cc", "dd"}}}),
         "{\n"
         "  \"cam\": {\n"
         "    \"hash\": \"bb\",\n"
         "    \"salt\": \"aa\",\n"
         "    \"origin\": \"10.0.0.5\"\n"
         "  },\n"
         "  \"door\": {\n"
         "    \"hash\": \"dd\",\n"
         "    \"salt\": \"cc\"\n"
         "  }\n"
         "}\n"},
        {"escaped id", table_of({{"a\"b\\c\x01", {"aa", "bb"}}}),
         "{\n"
         "  \"a\\\"b\\\\c\\u0001\": {\n"
         "    \"hash\": \"bb\",\n"
         "    \"salt\": \"aa\"\n"
         "  }\n"
         "}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_credential_table(c.table), c.text);
    }
}

// What hand edits and damaged files yield. "unreadable" means: the text mentions "salt" but no
// entry came out of it.
TEST(CredentialTableParse, ToleratesHandEditsAndReportsUnusableTexts) {
    // By position the salt comes first, then the hash, with no origin.
    const CredentialEntry cam{"aa", "bb"};
    const CredentialEntry door{"cc", "dd"};
    // The first entry for an id decides, even when it is unusable: where the first cam lacks a
    // salt, the complete second one is dropped and only door comes out. A text cut off in the
    // middle still yields the entries that were finished before the cut. An entry needs both hash
    // and salt as strings, and an empty salt counts as none.
    const struct {
        const char* name;
        std::string text;
        CredentialTable table;
        // One usable entry is enough to keep this false, as in the row with a numeric salt beside
        // a valid door. Losing only some of the entries is what the result of
        // load_credential_table reports.
        bool unreadable;
    } cases[] = {
        {"empty text", "", {}, false},
        {"empty object", "{}", {}, false},
        {"as saved when empty", "{\n\n}\n", {}, false},
        {"entries without hash", R"({"cam": {"salt": "aa"}, "door": {"salt": "cc"}})", {}, true},
        {"two valid and one with an empty salt",
         R"({"cam": {"hash": "bb", "salt": "aa"}, "bad": {"hash": "ee", "salt": ""},
             "door": {"hash": "dd", "salt": "cc"}})",
         table_of({{"cam", cam}, {"door", door}}), false},
        {"the same id twice",
         R"({"cam": {"hash": "bb", "salt": "aa"}, "cam": {"hash": "ff", "salt": "ee"}})",
         table_of({{"cam", cam}}), false},
        {"the same id twice, the first unusable",
         R"({"cam": {"hash": "bb"}, "cam": {"hash": "ff", "salt": "ee"},
             "door": {"hash": "dd", "salt": "cc"}})",
         table_of({{"door", door}}), false},
        {"CR LF line ends",
         "{\r\n  \"cam\": {\r\n    \"hash\": \"bb\",\r\n    \"salt\": \"aa\"\r\n  },\r\n"
         "  \"door\": {\r\n    \"hash\": \"dd\",\r\n    \"salt\": \"cc\"\r\n  }\r\n}\r\n",
         table_of({{"cam", cam}, {"door", door}}), false},
        {"entries and keys in any order",
         R"({"door": {"salt": "cc", "hash": "dd"}, "cam": {"salt": "aa", "hash": "bb"}})",
         table_of({{"cam", cam}, {"door", door}}), false},
        {"hand-edited white space",
         "{\t\"cam\"\t :\n\n {  \"hash\"  :\t\"bb\" ,\n\"salt\":\"aa\"}\n\n,\"door\":{\"hash\":"
         "\"dd\",\"salt\":\"cc\"}}",
         table_of({{"cam", cam}, {"door", door}}), false},
        {"a salt that is not a string",
         R"({"cam": {"hash": "bb", "salt": 12}, "door": {"hash": "dd", "salt": ["cc"]}})",
         {},
         true},
        {"one non-string salt among valid entries",
         R"({"cam": {"hash": "bb", "salt": 12}, "door": {"hash": "dd", "salt": "cc"}})",
         table_of({{"door", door}}), false},
        {"byte order mark", "\xef\xbb\xbf{\"cam\": {\"hash\": \"bb\", \"salt\": \"aa\"}}",
         table_of({{"cam", cam}}), false},
        {"garbage before the first brace",
         "# keep \"ghost\": \"x\" \"salt\"\n{\"cam\": {\"hash\": \"bb\", \"salt\": \"aa\"}}",
         table_of({{"cam", cam}}), false},
        {"entries wrapped in one more object",
         R"({"devices": {"cam": {"hash": "bb", "salt": "aa"}}})", table_of({{"cam", cam}}), false},
        {"cut off after the first entry",
         R"({"cam": {"hash": "bb", "salt": "aa"}, "door": {"hash": "d)", table_of({{"cam", cam}}),
         false},
        {"nothing but a mention", "salt", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedCredentialTable parsed = parse_credential_table(c.text);
        EXPECT_EQ(describe(parsed.table), describe(c.table));
        EXPECT_EQ(parsed.unreadable, c.unreadable);
    }
}

// Stream ids are whatever bytes clients chose; a saved table must give each back unchanged.
TEST(CredentialTableParse, GivesBackEveryIdTheFormatWrote) {
    const std::vector<std::string> ids = {
        "plain",
        "",
        "nul\0byte"s,
        "with \"quotes\"",
        "back\\slash",
        "\\\"",
        "trailing\\",
        "ctl\x01\x02\x1f\x7f",
        "line\nbreak\ttab\rreturn",
        "\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\xb7",
        "slash/and\\/",
        "\\u0041 looks escaped",
        "salt",
        "{\"hash\":\"x\"}",
    };
    CredentialTable table;
    // Salt and hash carry the index, s0 and h0, s1 and h1, so texts that end up under the wrong id
    // show in the comparison.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Every other entry with the address that made it: an older table's entries have none.
        table[ids[i]] = CredentialEntry{"s" + std::to_string(i), "h" + std::to_string(i),
                                        i % 2 == 0 ? "10.0.0." + std::to_string(i) : ""};
    }
    const ParsedCredentialTable parsed = parse_credential_table(format_credential_table(table));
    EXPECT_FALSE(parsed.unreadable);
    EXPECT_EQ(describe(parsed.table), describe(table));
}

// The salt is decoded from hex before use, so its case does not matter. The hash is compared as
// text with the lower-case result, so the same hash in upper case is refused.
TEST(CredentialTableVerify, ChecksTheStoredTextsAsTheyAre) {
    // 31 hex digits do not make whole bytes, since each byte takes two.
    const std::string salt31 = std::string(kSalt).substr(0, 31);
    const struct {
        const char* name;
        CredentialTable table;
        std::string password;
        bool verified;
    } cases[] = {
        {"right password", table_of({{"cam", {kSalt, kSecretHash}}}), "secret", true},
        {"wrong password", table_of({{"cam", {kSalt, kSecretHash}}}), "Secret", false},
        {"another device's entry", table_of({{"door", {kSalt, kSecretHash}}}), "secret", false},
        {"no entry", {}, "secret", false},
        {"upper-case salt text", table_of({{"cam", {upper(kSalt), kSecretHash}}}), "secret", true},
        {"upper-case hash text", table_of({{"cam", {kSalt, upper(kSecretHash)}}}), "secret", false},
        // Derived the same way from the same text, yet refused: an odd salt is never used.
        {"31-character salt", table_of({{"cam", {salt31, hash_password("secret", salt31)}}}),
         "secret", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row asks for cam, so the right salt and hash stored under door must not help.
        EXPECT_EQ(verify_password(c.table, "cam", c.password), c.verified);
    }
}

TEST(CredentialTableVerify, HashIsTheKeyOfTheDecodedSaltInLowerCaseHex) {
    // Compares with a fixed text instead of going through verify_password, which pins the argument
    // order, the decoding of the salt and the lower-case output at once.
    EXPECT_EQ(hash_password("other", kSalt), kOtherHash);
}

TEST(CredentialTableSalt, SixteenBytesFromFourValuesOrNone) {
    // Each value is laid out with its low byte first: 0x03020100 becomes 00 01 02 03. The salt
    // returned here is 16 raw bytes, not hex.
    std::vector<std::uint32_t> values = {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c};
    std::size_t calls = 0;
    const auto counting = [&](std::uint32_t& value) {
        // The modulo keeps the index within the four values if more are asked for, so an extra
        // call shows up in the count below and not as a read past the end.
        value = values[calls++ % values.size()];
        return true;
    };
    EXPECT_EQ(generate_salt(counting),
              "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"s);
    EXPECT_EQ(calls, 4u);

    // A source that gives out part way leaves no salt at all.
    for (std::size_t failing = 0; failing < 4; ++failing) {
        SCOPED_TRACE(failing);
        std::size_t asked = 0;
        EXPECT_EQ(generate_salt([&](std::uint32_t& value) {
                      // The value is filled in even on the failing call, so a generator that
                      // ignored the returned false would produce a salt and be caught.
                      value = 0xffffffff;
                      // False on exactly one call: with failing at 2, calls 0 and 1 succeed and
                      // the third fails.
                      return asked++ != failing;
                  }),
                  std::nullopt);
    }

    // The same password set twice must not get the same salt, or equal hashes would show equal
    // passwords.
    const auto first = generate_salt(&platform::secure_random_u32);
    const auto second = generate_salt(&platform::secure_random_u32);
    // Both must hold a value before they are dereferenced in the next line.
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
}

// Members are initialized in the order declared and each path is built from the one before, so dir
// has to stay first, then path, then temp.
class CredentialTableFile : public ::testing::Test {
  protected:
    test::TemporaryDirectory dir;
    std::string path = dir.path() + "/credentials.json";
    // Must be the same name that save_credential_table writes to first, since the tests put stale
    // files, a directory and a link in its way.
    std::string temp = path + ".tmp";
    CredentialTable table = table_of({{"cam", {kSalt, kSecretHash}}});
};

TEST_F(CredentialTableFile, SaveWritesTheOwnerOnlyFileAndLeavesNoTemporary) {
    // A temporary left behind by an earlier failure, readable by all, must not lend its mode.
    write_bytes(temp, "stale");
    // Set explicitly because the mode of a newly created file depends on the umask of the process.
    ASSERT_EQ(chmod(temp.c_str(), 0644), 0);
    write_bytes(path, "old");
    EXPECT_EQ(save_credential_table(path, table), platform::ReplaceOutcome::replaced);
    EXPECT_EQ(read_bytes(path), format_credential_table(table));
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask 07777 takes in the set-id and sticky bits as well, so the mode has to be exactly
    // read and write for the owner.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(temp));
}

// Three saves fail, two on opening the temporary and one on writing it. After each the table file
// must hold its former bytes, since the new text is to reach that path only once it is complete.
TEST_F(CredentialTableFile, FailedSaveLeavesTheOldFileAsItWas) {
    // Another id and another hash than the fixture's table, so even a partly written new text
    // would differ from this one.
    const std::string old_text = format_credential_table(table_of({{"door", {kSalt, kOtherHash}}}));
    write_bytes(path, old_text);

    // The temporary file's place is taken by a directory.
    std::filesystem::create_directory(temp);
    EXPECT_EQ(save_credential_table(path, table), platform::ReplaceOutcome::cannot_open);
    EXPECT_EQ(read_bytes(path), old_text);
    std::filesystem::remove(temp);

    // A link planted at the temporary path must not lead the write elsewhere.
    const std::string elsewhere = dir.path() + "/elsewhere";
    write_bytes(elsewhere, "untouched");
    std::filesystem::create_symlink(elsewhere, temp);
    // The link has to be refused, not followed: opening through it would empty or overwrite the
    // file it points to.
    EXPECT_EQ(save_credential_table(path, table), platform::ReplaceOutcome::cannot_open);
    EXPECT_EQ(read_bytes(path), old_text);
    EXPECT_EQ(read_bytes(elsewhere), "untouched");
    // Removes the link itself and not the file behind it, which leaves the temporary path free for
    // the next case.
    std::filesystem::remove(temp);

    // The file system takes only a few bytes more: the write itself fails.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit goes down, so the process may raise it again without privileges. 16
    // bytes are far fewer than one formatted entry, whose hash alone has 64 characters.
    small.rlim_cur = 16;
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write return an error that the save can report.
    const auto previous_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const platform::ReplaceOutcome outcome = save_credential_table(path, table);
    // The limit holds for the whole process, test output written to a file included, so it is
    // lifted and the handler put back before any expectation can print.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(outcome, platform::ReplaceOutcome::write_failed);
    EXPECT_EQ(read_bytes(path), old_text);
    // After a failed write the save must also remove the temporary it had begun.
    EXPECT_FALSE(std::filesystem::exists(temp));
}

// A file that did not load whole is reported, so that the first save keeps it aside instead of
// replacing it with only what could be taken in.
TEST_F(CredentialTableFile, LoadReportsWhatItFoundAndWhetherItTookAllOfIt) {
    // A bare member without outer braces, so the rows can place it in an object, repeat it or wrap
    // it.
    const std::string good = R"("cam": {"hash": "h", "salt": "s"})";
    // A missing file counts as whole, because there is nothing a later save could lose. A repeated
    // id does not, even though its two entries are equal: one entry is loaded and the text held
    // more than that.
    const struct {
        const char* name;
        std::optional<std::string> text;  // none: no file
        std::size_t entries;
        bool whole;
        std::vector<std::string> lines;
    } cases[] = {
        {"missing",
         std::nullopt,
         0,
         true,
         {"credential table not found, starting with empty table: " + path}},
        {"saved",
         format_credential_table(table),
         1,
         true,
         {"credential table loaded: " + path + " (1 protected devices)"}},
        {"empty", "", 0, true, {"credential table loaded: " + path + " (0 protected devices)"}},
        {"unusable",
         R"({"cam": {"salt": "aa"}})",
         0,
         false,
         {"credential table unreadable, starting with empty table; protected devices need "
          "re-registration: " +
              path,
          "credential table loaded: " + path + " (0 protected devices)"}},
        {"an entry without its hash",
         "{" + good + R"(, "door": {"salt": "s"}})",
         1,
         false,
         {"credential table loaded: " + path + " (1 protected devices)"}},
        {"an id given twice",
         "{" + good + ", " + good + "}",
         1,
         false,
         {"credential table loaded: " + path + " (1 protected devices)"}},
        {"entries wrapped in an object",
         R"({"devices": {)" + good + "}}",
         1,
         false,
         {"credential table loaded: " + path + " (1 protected devices)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file of the row before, so that a row without text really finds none. Nothing
        // there is no error.
        std::filesystem::remove(path);
        if (c.text) {
            write_bytes(path, *c.text);
        }
        LogCapture log;
        CredentialTable loaded;
        EXPECT_EQ(load_credential_table(path, loaded), c.whole);
        EXPECT_EQ(loaded.size(), c.entries);
        // The lines are compared in full and in order: the unusable text gives the warning first
        // and then the usual line with 0 devices.
        EXPECT_EQ(log.messages(), c.lines);
    }

    // There, but not readable: reported like a missing file, yet not whole.
    std::filesystem::remove(path);
    // This file can be opened, but reading from its start fails because no memory is mapped at
    // address 0. Unlike a file with its permissions taken away, it also fails for root.
    std::filesystem::create_symlink("/proc/self/mem", path);
    LogCapture log;
    CredentialTable loaded;
    EXPECT_FALSE(load_credential_table(path, loaded));
    EXPECT_EQ(
        log.messages(),
        std::vector<std::string>{"credential table not found, starting with empty table: " + path});
}

// The file goes to a name of its own beside the table, never over another file.
TEST_F(CredentialTableFile, KeepingAsideNeverReplacesAnything) {
    LogCapture log;
    EXPECT_TRUE(keep_credential_table_aside(path));  // nothing there: nothing to keep
    EXPECT_TRUE(log.messages().empty());

    std::vector<std::string> kept;
    for (int round = 0; round < 3; ++round) {
        // The round number in the text shows later whether one kept file was written over another.
        write_bytes(path, "damaged " + std::to_string(round));
        // Drops the line of the round before, so exactly one is expected each time.
        log.clear();
        ASSERT_TRUE(keep_credential_table_aside(path));
        EXPECT_FALSE(std::filesystem::exists(path));
        const std::vector<std::string> lines = log.messages();
        // Stops the test before lines[0] is read from an empty list.
        ASSERT_EQ(lines.size(), 1u);
        const std::string prefix = "credential table did not load whole, kept aside as: ";
        // Searching backwards from position 0 can match only at the start, so this checks for a
        // prefix. What follows .unloaded- is left open.
        ASSERT_EQ(lines[0].rfind(prefix + path + ".unloaded-", 0), 0u) << lines[0];
        // Without the prefix the line is the full path of the kept file, which the last loop
        // opens.
        kept.push_back(lines[0].substr(prefix.size()));
    }
    // Each round kept its own file, even within one second.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(read_bytes(kept[round]), "damaged " + std::to_string(round));
    }
}

}  // namespace
}  // namespace pairhub
