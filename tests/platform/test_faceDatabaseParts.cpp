// Private parts of the face database: the pin on SQLite's opens, and the names of a creation's temporary files.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "nodes/CreationTemporaries.hpp"
#include "nodes/SqliteOpenPin.hpp"

namespace fs = std::filesystem;
using kvo::nodes::SqliteOpenPin;

namespace {

// SQLite's error on opening `file` read-only on this thread and reading its schema; "" when both worked.
std::string openAndRead(const fs::path& file) {
    // sqlite3_close accepts a null handle, so the close below is safe even when the open failed.
    sqlite3* db = nullptr;
    int status = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // The schema query makes SQLite actually read the file, so a refused open shows up even if
    // sqlite3_open_v2 reported success.
    if (status == SQLITE_OK) status = sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    // Takes the message from the handle when there is one, else from the status code alone.
    const std::string error = status == SQLITE_OK ? "" : db ? sqlite3_errmsg(db) : sqlite3_errstr(status);
    sqlite3_close(db);
    return error;
}

class Pin : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The test name keeps each test's files apart, and remove_all clears anything left by an
        // earlier run.
        dir = fs::temp_directory_path() / ("vexa-pin-" + std::to_string(::getpid()) + "-" + test);
        fs::remove_all(dir);
        fs::create_directories(dir);
        pinned = dir / "pinned.db";
        other = dir / "other.db";
        // Both files are made real SQLite databases with a table, so a failed read can only come
        // from the pin.
        for (const fs::path& file : {pinned, other}) {
            sqlite3* db = nullptr;
            sqlite3_open(file.c_str(), &db);
            const int status = sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            ASSERT_EQ(status, SQLITE_OK);
        }
        // checked is the stat of pinned, which identifies the only file the pin lets this thread
        // open.
        ASSERT_EQ(::stat(pinned.c_str(), &checked), 0);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    fs::path pinned;
    fs::path other;
    struct stat checked {};
    // Passed as the pin's descriptor argument.
    int noDescriptor = -1;
};

}  // namespace

// While the pin lives, only pinned opens on this thread. A refused open sets refused(); other
// threads and later opens are unaffected.
TEST_F(Pin, HoldsOnlyItsOwnThreadToTheCheckedFileAndOnlyWhileItLives) {
    {
        const SqliteOpenPin pin(checked, noDescriptor);
        EXPECT_EQ(openAndRead(pinned), "");
        EXPECT_FALSE(pin.refused());
        EXPECT_NE(openAndRead(other), "");
        EXPECT_TRUE(pin.refused());
        // Another thread opens what it likes while this one is pinned.
        std::string onAnotherThread = "not run";
        std::thread([&] { onAnotherThread = openAndRead(other); }).join();
        EXPECT_EQ(onAnotherThread, "");
    }
    EXPECT_EQ(openAndRead(other), "");
}

// The pin is destroyed while the exception unwinds, so its hold must end in the destructor.
TEST_F(Pin, EndsWhenAnExceptionLeavesItsScope) {
    try {
        const SqliteOpenPin pin(checked, noDescriptor);
        throw std::runtime_error("the check failed");
    } catch (const std::runtime_error&) {
    }
    // Else every later open of SQLite on this thread would be refused.
    EXPECT_EQ(openAndRead(other), "");
}

// A temporary name is the database file name, ".new-", and eight lowercase hex digits, keeping
// leading zeros. It is recognised as is or with "-journal"; a different case, digit count, suffix
// or base name is rejected.
TEST(CreationTemporaries, OnlyTheExactNamesOfTheDatabasesOwnTemporaryFilesAreRecognised) {
    const std::string made = fs::path(kvo::nodes::creationTemporaryName("/data/faces.db", 0x0badf00d)).filename();
    EXPECT_EQ(made, "faces.db.new-0badf00d");
    const struct {
        const char* name;
        bool ours;
    } cases[] = {
        {"faces.db.new-0badf00d", true},      {"faces.db.new-0badf00d-journal", true},
        {"faces.db.new-0BADF00D", false},     {"faces.db.new-0badf00", false},
        {"faces.db.new-0badf00d0", false},    {"faces.db.new-0badf0-d", false},
        {"faces.db.new-0badf00d-wal", false}, {"faces.db.new-0badf00d-journal~", false},
        {"faces.db.old-0badf00d", false},     {"other.db.new-0badf00d", false},
        {"xfaces.db.new-0badf00d", false},    {"faces.db", false},
        {"faces.db-journal", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kvo::nodes::isCreationTemporary("faces.db", c.name), c.ours) << c.name;
    }
}
