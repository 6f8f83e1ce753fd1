// Face feature databases through their node types: enrolment, search, deletion, refusals.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "kvo/core/Exception.hpp"
#include "kvo/engine/NodeRegistry.hpp"
#include "kvo/engine/Pipeline.hpp"
#include "tests/support/FaceDatabaseFiles.h"
#include "tests/support/HangGuard.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using IntList = std::vector<std::int32_t>;
using FloatList = std::vector<float>;
using FloatListList = std::vector<std::vector<float>>;

namespace {

// One pass of a TestFeatureSource: the faces' vectors and their keys.
struct Pass {
    FloatListList features;
    IntList keys;
};

// The passes of every TestFeatureSource, by the name its "script" option gives.
struct Scripts {
    std::mutex mutex;
    std::map<std::string, std::vector<Pass>> byName;
    int named = 0;
};
Scripts scripts;
std::atomic<int> featureSourcePasses{0};

// "TestFeatureSource": a source emitting its script's passes on "features"
// and "foreignKey", then ending; with "endless" it repeats them until
// stopped. Throws at pass "failAt".
class FeatureSource : public kvo::Node {
public:
    explicit FeatureSource(const kvo::NodeOptions& options)
        : failAt_(options.getInt("failAt")), endless_(options.getBool("endless")) {
        std::lock_guard lock(scripts.mutex);
        passes_ = scripts.byName.at(options.getText("script"));
    }
    bool process(const kvo::NodeInputs&, kvo::NodeOutputs& out) override {
        if (static_cast<int>(next_) == failAt_)
            throw std::runtime_error("source broke at pass " + std::to_string(next_));
        if (passes_.empty() || (next_ >= passes_.size() && !endless_)) return false;
        const Pass& pass = passes_[next_++ % passes_.size()];
        out.set("features", FloatListList(pass.features));
        out.set("foreignKey", IntList(pass.keys));
        ++featureSourcePasses;
        return true;
    }

private:
    const int failAt_;
    const bool endless_;
    std::vector<Pass> passes_;
    std::size_t next_ = 0;
};

kvo::NodeSpecification describeFeatureSource() {
    kvo::NodeSpecification s;
    s.source = true;
    s.outputs["features"] = {kvo::VariantType::FloatListList, true, ""};
    s.outputs["foreignKey"] = {kvo::VariantType::IntList, true, ""};
    s.options["script"] = {kvo::OptionKind::Text, std::nullopt, ""};
    s.options["failAt"] = {kvo::OptionKind::Int, "-1", ""};
    s.options["endless"] = {kvo::OptionKind::Bool, "false", ""};
    return s;
}

const kvo::NodeRegistration registration("TestFeatureSource", describeFeatureSource, kvo::createNode<FeatureSource>);

std::string script(std::vector<Pass> passes) {
    std::lock_guard lock(scripts.mutex);
    std::string name = "script" + std::to_string(++scripts.named);
    scripts.byName[name] = std::move(passes);
    return name;
}

// Values read from an exposed output until its end, and the texts of the
// failure that ended the reading and the run ("" when they ended well).
struct RunEnd {
    std::vector<IntList> values;
    std::string readFailure;
    std::string failure;
};

// Reads `output` (when named) of a started pipeline to its end and waits.
RunEnd drain(kvo::Pipeline& pipeline, const char* output) {
    RunEnd run;
    try {
        while (output) run.values.push_back(pipeline.readOutput<IntList>(output));
    } catch (const kvo::Pipeline::OutputEof&) {
    } catch (const kvo::Exception& e) {
        run.readFailure = e.what();
    }
    try {
        pipeline.wait();
    } catch (const kvo::Exception& e) {
        run.failure = e.what();
    }
    return run;
}

RunEnd runToEnd(kvo::Pipeline& pipeline, const char* output) {
    pipeline.start();
    return drain(pipeline, output);
}

// The first column of each row `sql` gives, as bytes, over a connection of its own.
std::vector<std::string> column(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> values;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + file.string());
    }
    sqlite3_stmt* statement = nullptr;
    int status = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    while (status == SQLITE_OK || status == SQLITE_ROW) {
        status = sqlite3_step(statement);
        if (status != SQLITE_ROW) break;
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
        values.emplace_back(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    }
    const std::string error = status == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (!error.empty()) throw std::runtime_error(sql + ": " + error);
    return values;
}

// A connection of another program that stays open meanwhile. Throws std::runtime_error.
class OtherConnection {
public:
    explicit OtherConnection(const fs::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + file.string());
        }
    }
    ~OtherConnection() { sqlite3_close(db_); }
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;

    void run(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error ? error : "";
            sqlite3_free(error);
            throw std::runtime_error(sql + ": " + text);
        }
    }

private:
    sqlite3* db_ = nullptr;
};

std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

const std::vector<float> kA = {1, 0, 0};
const std::vector<float> kB = {0, 1, 0};
const std::vector<float> kC = {0, 0, 1};
const std::vector<float> kD = {0, 0.6f, 0.8f};

class FeatureDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(registration.registered());
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir = fs::temp_directory_path() / ("vexa-facedb-" + std::to_string(::getpid()) + "-" + test);
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "faces.db";
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string dbOptions(const std::string& more = "") const { return "dbURL: '" + file.string() + "'" + more; }

    // TestFeatureSource over `passes` feeding a database node of `type`;
    // an inserting node's "rowid" is exposed.
    kvo::Pipeline writer(const std::string& type, std::vector<Pass> passes, const std::string& sourceOptions = "",
                         const std::string& moreDbOptions = "") const {
        const bool inserts = type == "DatabaseInsertFeatures";
        const std::string text =
            "nodes:\n"
            "  - { name: source, type: TestFeatureSource, outputs: { features: f, foreignKey: k }, options: { "
            "script: " +
            script(std::move(passes)) + sourceOptions + " } }\n  - { name: db, type: " + type + ", inputs: { " +
            (inserts ? "features: f, " : "") + "foreignKey: k }" + (inserts ? ", outputs: { rowid: rowid }" : "") +
            ", options: { " + dbOptions(moreDbOptions) + " } }\n";
        kvo::PipelineConfig config = kvo::PipelineConfig::parse(text, type);
        if (inserts) config.exposeOutputStream("rowid", 0);
        return kvo::Pipeline(config, false);
    }

    // Row ids of a run that must end well.
    std::vector<IntList> enrol(std::vector<Pass> passes, const std::string& moreDbOptions = "") const {
        kvo::Pipeline pipeline = writer("DatabaseInsertFeatures", std::move(passes), "", moreDbOptions);
        RunEnd run = runToEnd(pipeline, "rowid");
        EXPECT_EQ(run.failure, "");
        return run.values;
    }

    void remove(IntList keys, const std::string& moreDbOptions = "") const {
        kvo::Pipeline pipeline = writer("DatabaseDeleteFeatures", {{{}, std::move(keys)}}, "", moreDbOptions);
        EXPECT_EQ(runToEnd(pipeline, nullptr).failure, "");
    }

    // Started; "f" in, "ids" and "scores" out.
    std::unique_ptr<kvo::Pipeline> searcher() const {
        kvo::PipelineConfig config = kvo::PipelineConfig::parse(
            "nodes:\n  - { name: search, type: DatabaseSearchFeatures, inputs: { features: f }, outputs: { ids: ids, "
            "scores: scores }, options: { " +
                dbOptions() + " } }\n",
            "search");
        config.exposeInputStream("f", 0);
        config.exposeOutputStream("ids", 0);
        config.exposeOutputStream("scores", 0);
        auto pipeline = std::make_unique<kvo::Pipeline>(config, false);
        pipeline->start();
        return pipeline;
    }

    static std::pair<IntList, FloatList> search(kvo::Pipeline& pipeline, FloatListList queries) {
        pipeline.writeInput("f", std::move(queries));
        IntList ids = pipeline.readOutput<IntList>("ids");
        return {std::move(ids), pipeline.readOutput<FloatList>("scores")};
    }

    // How one run of a node of `type` on the database ended: a search's
    // first pass, or an enrolment or deletion of one vector.
    std::string failureOfARun(const std::string& type) const {
        if (type == "DatabaseSearchFeatures") return drain(*searcher(), "ids").failure;
        kvo::Pipeline pipeline = writer(type, {{{kA}, {1}}});
        return runToEnd(pipeline, nullptr).failure;
    }

    std::vector<std::string> keys(const std::string& table = "faces") const {
        return column(file, "SELECT foreignKey FROM \"" + table + "\" ORDER BY id");
    }

    fs::path dir;
    fs::path file;
};

}  // namespace

TEST_F(FeatureDatabase, EnrolledVectorsAreFoundUnderTheirKeys) {
    // One key per vector, then one key for both vectors of a pass.
    EXPECT_THAT(enrol({{{kA, kB}, {10, 20}}, {{kC, kD}, {30}}}), ElementsAre(IntList{1, 2}, IntList{3, 4}));
    EXPECT_THAT(keys(), ElementsAre("10", "20", "30", "30"));
    // float32, little-endian, whatever the host.
    EXPECT_EQ(column(file, "SELECT features FROM faces WHERE id = 4"),
              std::vector<std::string>{std::string("\0\0\0\0\x9a\x99\x19\x3f\xcd\xcc\x4c\x3f", 12)});

    auto pipeline = searcher();
    const auto [ids, scores] = search(*pipeline, {kB, kA, {0, 0.8f, 0.6f}, {-1, 0, 0}, kC});
    EXPECT_EQ(ids, (IntList{20, 10, 30, 20, 30}));
    EXPECT_THAT(scores, ElementsAre(FloatNear(1, 1e-6f), FloatNear(1, 1e-6f), FloatNear(0.96f, 1e-6f),
                                    FloatNear(0, 1e-6f), FloatNear(1, 1e-6f)));
    pipeline->gracefulStop();
    pipeline->wait();
}

TEST_F(FeatureDatabase, ARunningSearchSeesWhatOtherConnectionsCommitAndRefusesVectorsOfAnotherLength) {
    enrol({});  // creates the table, adds nothing
    auto pipeline = searcher();
    // An empty table answers every face with -1 and 0.
    EXPECT_EQ(search(*pipeline, {kA, kB}), (std::pair<IntList, FloatList>{{-1, -1}, {0, 0}}));

    enrol({{{kA}, {5}}});
    EXPECT_EQ(search(*pipeline, {kA}), (std::pair<IntList, FloatList>{{5}, {1}}));
    enrol({{{kB}, {6}}});
    EXPECT_EQ(search(*pipeline, {kA, kB}), (std::pair<IntList, FloatList>{{5, 6}, {1, 1}}));
    remove({5});
    EXPECT_EQ(search(*pipeline, {kA}), (std::pair<IntList, FloatList>{{6}, {0}}));

    pipeline->writeInput("f", FloatListList{{1, 0}});
    try {
        pipeline->readOutput<IntList>("ids");
        ADD_FAILURE() << "a 2-float query was matched against 3-float rows";
        pipeline->fastStop();
    } catch (const kvo::Exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("has 3 features, the query vector 2"));
    }
    EXPECT_THROW(pipeline->wait(), kvo::Exception);
}

TEST_F(FeatureDatabase, OnlyARunThatEndsOnItsOwnKeepsItsRows) {
    const std::vector<Pass> twoPasses = {{{kA}, {1}}, {{kB, kC}, {2, 3}}};
    const struct {
        const char* ending;
        std::vector<Pass> passes;
        const char* sourceOptions;  // an endless source: the test stops the run
        const char* failure;
        std::size_t passesRead;  // their rows were in the transaction when the run ended
    } cases[] = {
        {"the source ends", twoPasses, "", "", 2},
        {"a later pass throws", twoPasses, ", failAt: '2'", "source broke at pass 2", 2},
        {"a later pass has too many keys", {{{kA}, {1}}, {{kB, kC}, {2, 3, 4}}}, "", "holds 3 keys for 2 feature", 1},
        {"a later pass has too few keys", {{{kA}, {1}}, {{kB, kC}, {}}}, "", "holds 0 keys for 2 feature vectors", 1},
        {"the run is stopped", twoPasses, ", endless: 'true'", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        fs::remove(file);
        enrol({});
        const int passesBefore = featureSourcePasses;
        kvo::Pipeline pipeline = writer("DatabaseInsertFeatures", c.passes, c.sourceOptions);
        const bool stop = std::string(c.sourceOptions).find("endless") != std::string::npos;
        std::thread stopper;
        if (stop) {
            stopper = std::thread([&] {
                for (auto deadline = std::chrono::steady_clock::now() + vexa::test::kHangGuard;
                     featureSourcePasses - passesBefore < 3 && std::chrono::steady_clock::now() < deadline;) {
                    std::this_thread::sleep_for(1ms);
                }
                pipeline.gracefulStop();
            });
        }
        const RunEnd run = runToEnd(pipeline, "rowid");
        if (stopper.joinable()) stopper.join();
        if (stop) {
            EXPECT_GE(featureSourcePasses - passesBefore, 3);
        } else {
            EXPECT_EQ(run.values.size(), c.passesRead);
        }
        if (*c.failure) {
            EXPECT_THAT(run.failure, HasSubstr(c.failure));
        } else {
            EXPECT_EQ(run.failure, "");
        }
        if (*c.failure || stop) {
            EXPECT_THAT(keys(), ::testing::IsEmpty());
        } else {
            EXPECT_THAT(run.values, ElementsAre(IntList{1}, IntList{2, 3}));
            EXPECT_THAT(keys(), ElementsAre("1", "2", "3"));
        }
    }

    // A row id the output cannot carry fails the run as well.
    column(file, "INSERT INTO faces (id, foreignKey, features) VALUES (2147483647, 9, x'0000803f0000000000000000')");
    kvo::Pipeline pipeline = writer("DatabaseInsertFeatures", twoPasses);
    EXPECT_THAT(runToEnd(pipeline, "rowid").failure, HasSubstr("row id 2147483648 does not fit output 'rowid'"));
    EXPECT_THAT(keys(), ElementsAre("9"));
}

TEST_F(FeatureDatabase, TwoEnrolmentsAtOnceBothLand) {
    std::vector<Pass> first(100, Pass{{kA}, {1}});
    std::vector<Pass> second(100, Pass{{kB, kC}, {2}});
    kvo::Pipeline one = writer("DatabaseInsertFeatures", first);
    kvo::Pipeline two = writer("DatabaseInsertFeatures", second);
    auto runOne = std::async(std::launch::async, [&] { return runToEnd(one, "rowid"); });
    auto runTwo = std::async(std::launch::async, [&] { return runToEnd(two, "rowid"); });
    EXPECT_EQ(runOne.get().failure, "");
    EXPECT_EQ(runTwo.get().failure, "");
    EXPECT_EQ(column(file, "SELECT count(*) FROM faces WHERE foreignKey = 1"), std::vector<std::string>{"100"});
    EXPECT_EQ(column(file, "SELECT count(*) FROM faces WHERE foreignKey = 2"), std::vector<std::string>{"200"});
}

TEST_F(FeatureDatabase, DeletingAKeyRemovesAllItsRowsOnlyWhenTheRunEnds) {
    // A table name that is an SQL keyword works: it is always quoted.
    const std::string table = ", dbTable: 'select'";
    enrol({{{kA, kB}, {1}}, {{kC}, {2}}, {{kD}, {3}}}, table);

    kvo::Pipeline failing = writer("DatabaseDeleteFeatures", {{{}, {1}}, {{}, {2}}}, ", failAt: '1'", table);
    EXPECT_THAT(runToEnd(failing, nullptr).failure, HasSubstr("source broke at pass 1"));
    EXPECT_THAT(keys("select"), ElementsAre("1", "1", "2", "3"));

    remove({1, 3, 4}, table);
    EXPECT_THAT(keys("select"), ElementsAre("2"));
}

TEST_F(FeatureDatabase, ACreationRemovesTheTemporaryFilesKilledCreationsLeftButNoLiveOnes) {
    const std::vector<std::string> stale = {"faces.db.new-deadbeef", "faces.db.new-deadbeef-journal",
                                            "faces.db.new-00000001"};
    const std::vector<std::string> others = {"faces.db.new-DEADBEEF", "faces.db.new-deadbee", "other.db.new-deadbeef"};
    for (const auto& names : {stale, others}) {
        for (const std::string& name : names) std::ofstream(dir / name) << "SQLite format 3";
    }
    // Of our names, but no regular file.
    fs::create_directory(dir / "faces.db.new-0badf00d");
    std::ofstream(dir / "target") << "kept";
    fs::create_symlink(dir / "target", dir / "faces.db.new-12345678");
    const auto present = [&](const std::vector<std::string>& names) {
        std::vector<std::string> found;
        for (const std::string& name : names) {
            if (fs::exists(fs::symlink_status(dir / name))) found.push_back(name);
        }
        return found;
    };

    // While another creation is live in the folder they may be its own: they stay.
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(folder, LOCK_SH), 0);
    enrol({{{kA}, {1}}});
    ::close(folder);
    EXPECT_EQ(present(stale), stale);

    fs::remove(file);
    enrol({{{kA}, {1}}});
    EXPECT_THAT(present(stale), ::testing::IsEmpty());
    EXPECT_EQ(present(others), others);
    EXPECT_TRUE(fs::is_directory(dir / "faces.db.new-0badf00d"));
    EXPECT_TRUE(fs::is_symlink(dir / "faces.db.new-12345678"));
    EXPECT_EQ(fileBytes(dir / "target"), "kept");
    // Nor does a creation leave its own behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1 + others.size() + 3);
}

TEST_F(FeatureDatabase, WhatIsNotAFaceDatabaseIsRefusedAndLeftAsItWas) {
    const struct {
        const char* what;
        void (*make)(const fs::path& file);
    } files[] = {
        {"a text file", [](const fs::path& f) { std::ofstream(f) << "faces: none\nthis is no database at all\n"; }},
        {"a table without features",
         [](const fs::path& f) { column(f, "CREATE TABLE faces (id INTEGER PRIMARY KEY, foreignKey INTEGER)"); }},
        {"a table with other columns",
         [](const fs::path& f) { column(f, "CREATE TABLE faces (id INTEGER PRIMARY KEY, name TEXT)"); }},
        {"an empty file", [](const fs::path& f) { std::ofstream(f).close(); }},
        {"a database of another table", [](const fs::path& f) { column(f, "CREATE TABLE people (id INTEGER)"); }},
        {"a view of huge blobs",
         [](const fs::path& f) {
             column(f, "CREATE VIEW faces AS SELECT 1 AS id, 1 AS foreignKey, zeroblob(1000000000) AS features");
         }},
        {"a generated vector column",
         [](const fs::path& f) {
             column(f,
                    "CREATE TABLE faces (id INTEGER PRIMARY KEY, foreignKey INTEGER NOT NULL, features BLOB NOT NULL "
                    "GENERATED ALWAYS AS (zeroblob(1000000000)))");
         }},
    };
    for (const auto& f : files) {
        for (const char* type : {"DatabaseInsertFeatures", "DatabaseDeleteFeatures", "DatabaseSearchFeatures"}) {
            SCOPED_TRACE(std::string(f.what) + ", " + type);
            fs::remove(file);
            f.make(file);
            const std::string bytes = fileBytes(file);
            EXPECT_THAT(failureOfARun(type), HasSubstr("'" + file.string() + "' is not a face database"));
            EXPECT_EQ(fileBytes(file), bytes);
            // No journal left behind either.
            EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
        }
    }
}

TEST_F(FeatureDatabase, ASearchOfAMissingFileFailsTheRunningPipelineWithThePath) {
    file = dir / "missing.db";
    const RunEnd run = drain(*searcher(), "ids");
    const std::string failure = "face database '" + file.string() + "' cannot be opened";
    EXPECT_THAT(run.readFailure, HasSubstr(failure));  // not the plain end of the output
    EXPECT_THAT(run.failure, HasSubstr(failure));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(FeatureDatabase, OptionsSQLiteCannotHonourAreRefusedWhenThePipelineIsBuilt) {
    const struct {
        const char* options;
        const char* failure;
    } cases[] = {
        {"dbTable: 'bad-name'", "face table name 'bad-name' is not letters, digits and '_'"},
        {"dbTable: '1faces'", "face table name '1faces'"},
        {"dbTable: 'fa\"ces'", "face table name 'fa\"ces'"},
        {"dbTable: ''", "face table name ''"},
        {"dbBackend: 'PostgreSQL'", "option 'dbBackend' is 'PostgreSQL'; only SQLite is supported"},
        {"dbUsername: 'admin'", "option 'dbUsername' is set, but an SQLite database has no login"},
        {"dbPassword: 'hunter2'", "option 'dbPassword' is set, but an SQLite database has no login"},
    };
    const struct {
        const char* type;
        const char* ports;
    } types[] = {
        {"DatabaseInsertFeatures", "inputs: { features: f, foreignKey: k }, outputs: { rowid: r }"},
        {"DatabaseSearchFeatures", "inputs: { features: f }, outputs: { ids: i, scores: s }"},
        {"DatabaseDeleteFeatures", "inputs: { foreignKey: k }"},
    };
    for (const auto& t : types) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(t.type) + " " + c.options);
            const std::string text = "nodes:\n  - { name: db, type: " + std::string(t.type) + ", " + t.ports +
                                     ", options: { " + dbOptions(std::string(", ") + c.options) + " } }\n";
            try {
                kvo::Pipeline pipeline(kvo::PipelineConfig::parse(text, "options"), false);
                ADD_FAILURE() << "built";
            } catch (const kvo::Exception& e) {
                EXPECT_THAT(e.what(), HasSubstr(c.failure));
                EXPECT_THAT(e.what(), Not(HasSubstr("hunter2")));
            }
        }
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(FeatureDatabase, OnlyARegularFileIsOpenedAndANewOneOnlyWhereNothingIs) {
    const char* const types[] = {"DatabaseInsertFeatures", "DatabaseDeleteFeatures", "DatabaseSearchFeatures"};

    // A FIFO would hold the opening until a writer came.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    for (const char* type : types) {
        SCOPED_TRACE(type);
        EXPECT_THAT(vexa::test::returnsWithin("opening a FIFO", [&] { return failureOfARun(type); }),
                    HasSubstr("'" + file.string() + "' cannot be opened: it is not a regular file"));
    }

    // A dangling symbolic link: nothing is created at its target.
    fs::remove(file);
    fs::create_symlink(dir / "target.db", file);
    for (const char* type : types) {
        SCOPED_TRACE(type);
        EXPECT_THAT(failureOfARun(type), HasSubstr("cannot be opened: it is a symbolic link"));
    }
    EXPECT_FALSE(fs::exists(dir / "target.db"));

    // A link to a face database is not followed either.
    const fs::path link = file;
    file = dir / "target.db";
    enrol({{{kA}, {1}}});
    file = link;
    EXPECT_THAT(failureOfARun("DatabaseSearchFeatures"), HasSubstr("cannot be opened: it is a symbolic link"));

    // A NUL byte would end the name early, at another file.
    const std::string text =
        "nodes:\n  - { name: db, type: DatabaseDeleteFeatures, inputs: { foreignKey: k }, "
        "options: { dbURL: \"" +
        (dir / "nul.db").string() + "\\0.x\" } }\n";
    kvo::PipelineConfig config = kvo::PipelineConfig::parse(text, "nul");
    config.exposeInputStream("k", 0);
    kvo::Pipeline pipeline(config, false);
    EXPECT_THAT(runToEnd(pipeline, nullptr).failure, HasSubstr("is followed by a NUL byte"));
    EXPECT_FALSE(fs::exists(dir / "nul.db"));
}

TEST_F(FeatureDatabase, OnlyVectorsOfLengthOneAreStoredAndMatched) {
    kvo::Pipeline refused = writer("DatabaseInsertFeatures", {{{kA}, {1}}, {{{0, 0, 0}}, {2}}});
    EXPECT_THAT(runToEnd(refused, "rowid").failure, HasSubstr("is zero (a face without contrast)"));
    EXPECT_THAT(keys(), ::testing::IsEmpty());
    kvo::Pipeline longer = writer("DatabaseInsertFeatures", {{{kA}, {1}}, {{{0, 2, 0}}, {2}}});
    EXPECT_THAT(runToEnd(longer, "rowid").failure, HasSubstr("has length 2, not 1"));
    EXPECT_THAT(keys(), ::testing::IsEmpty());
    kvo::Pipeline otherLength = writer("DatabaseInsertFeatures", {{{kA}, {1}}});
    EXPECT_EQ(runToEnd(otherLength, "rowid").failure, "");
    kvo::Pipeline shorter = writer("DatabaseInsertFeatures", {{{{1, 0}}, {2}}});
    EXPECT_THAT(runToEnd(shorter, "rowid").failure, HasSubstr("holds vectors of 3 values, this one 2"));
    remove({1});

    // Rows stored otherwise (an older enrolment, another program) that are zero, not finite or far from
    // length 1 never match; one within float rounding of it does.
    column(file, "INSERT INTO faces (foreignKey, features) VALUES (8, zeroblob(12)), (9, x'0000c07f0000000000000000')");
    vexa::test::plantFaceRow(file, 10, {1e30f, 1e30f, 1e30f});
    vexa::test::plantFaceRow(file, 11, {0, 0, 1.5f});
    vexa::test::plantFaceRow(file, 12, {0, 0, 1.0004f});
    enrol({{{kA}, {5}}});
    auto pipeline = searcher();
    // Ties go to the lowest id: a zero row would win the first query.
    EXPECT_EQ(search(*pipeline, {{-1, 0, 0}, kA, {0, 0, 0}, kC}),
              (std::pair<IntList, FloatList>{{12, 5, -1, 12}, {0, 1, 0, 1.0004f}}));
    pipeline->gracefulStop();
    pipeline->wait();
}

TEST_F(FeatureDatabase, ASearchReadsTheFileAtItsPathAndReportsWhatItKeeps) {
    enrol({{{kA}, {5}}});
    auto pipeline = searcher();
    EXPECT_EQ(search(*pipeline, {kA}).first, IntList{5});
    const std::size_t row = sizeof(std::int64_t) + 3 * sizeof(float);
    EXPECT_EQ(pipeline->heldBytes(), row);

    // Another file takes the path.
    const fs::path path = file;
    file = dir / "next.db";
    enrol({{{kA, kB}, {6, 7}}});
    fs::rename(file, path);
    file = path;
    EXPECT_EQ(search(*pipeline, {kA, kB}).first, (IntList{6, 7}));
    EXPECT_EQ(pipeline->heldBytes(), 2 * row);

    // None does: the pass fails as for a missing file, and nothing is kept.
    fs::remove(file);
    pipeline->writeInput("f", FloatListList{kA});
    const RunEnd run = drain(*pipeline, "ids");
    EXPECT_THAT(run.readFailure, HasSubstr("face database '" + file.string() + "' cannot be opened"));
    EXPECT_EQ(pipeline->heldBytes(), 0u);
}

TEST_F(FeatureDatabase, ASearchAnswersFromADatabaseRewrittenInPlace) {
    // Two databases of one enrolment each: their headers (change counter, pages, free pages) are alike.
    const fs::path path = file;
    const fs::path a = dir / "a.db";
    const fs::path b = dir / "b.db";
    file = a;
    enrol({{{kA}, {7}}});
    file = b;
    enrol({{{kB}, {9}}});
    file = path;
    ASSERT_EQ(fileBytes(a).substr(24, 16), fileBytes(b).substr(24, 16));

    // As `cp -p from faces.db` does: new bytes in the same file, its modification time put back.
    const auto overwrite = [&](const std::string& bytes) {
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino);
    };
    const struct {
        const char* when;
        std::chrono::milliseconds settle;  // between the copy and the first search
    } cases[] = {{"at once", 0ms}, {"after a while", 2100ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        fs::copy_file(b, file, fs::copy_options::overwrite_existing);
        std::this_thread::sleep_for(c.settle);
        auto pipeline = searcher();
        EXPECT_EQ(search(*pipeline, {kB}), (std::pair<IntList, FloatList>{{9}, {1}}));
        overwrite(fileBytes(a));
        // The person removed with the old bytes is no longer found.
        EXPECT_EQ(search(*pipeline, {kA, kB}), (std::pair<IntList, FloatList>{{7, 7}, {1, 0}}));
        // Text written over it fails the pass instead of answering from the rows read before.
        overwrite(std::string(fileBytes(a).size(), 't'));
        pipeline->writeInput("f", FloatListList{kA});
        EXPECT_THAT(drain(*pipeline, "ids").readFailure, HasSubstr("'" + file.string() + "' is not a face database"));
    }
}

TEST_F(FeatureDatabase, AHotJournalIsPlayedBackOnlyIntoAFaceDatabase) {
    // Beside another file it would put another database's pages into the file before the refusal. A
    // search never plays a journal back (it reads only); beside another file it names the same reason.
    const struct {
        const char* what;
        std::string refusal;
        void (*make)(const fs::path& file);
    } files[] = {
        {"a text file", "is not a face database: it does not begin with the SQLite header",
         [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << std::string(6400, 'n'); }},
        {"the SQLite header and junk", "is not a face database: file is not a database",
         [](const fs::path& f) {
             std::ofstream(f, std::ios::trunc) << std::string("SQLite format 3", 16) << std::string(6384, 'j');
         }},
        {"a database of another table", "is not a face database: no table 'faces'",
         [](const fs::path& f) { column(f, "CREATE TABLE people (id INTEGER)"); }},
        {"the SQLite header in WAL mode and junk", "is not a face database: file is not a database",
         [](const fs::path& f) {
             std::ofstream(f, std::ios::trunc)
                 << std::string("SQLite format 3", 16) << std::string("\x10\0\2\2", 4) << std::string(6380, 'j');
         }},
        {"a database of another table in WAL mode", "is not a face database: no table 'faces' in the file itself",
         [](const fs::path& f) {
             column(f, "CREATE TABLE people (id INTEGER)");
             column(f, "PRAGMA journal_mode=wal");
         }},
    };
    file = dir / "other";
    const fs::path journal = file.string() + "-journal";
    for (const auto& f : files) {
        for (const bool withJournal : {true, false}) {
            for (const char* type : {"DatabaseInsertFeatures", "DatabaseDeleteFeatures", "DatabaseSearchFeatures"}) {
                SCOPED_TRACE(std::string(f.what) + (withJournal ? " with" : " without") + " a hot journal, " + type);
                fs::remove(file);
                fs::remove(journal);
                f.make(file);
                if (withJournal) vexa::test::plantHotJournal(file);
                const std::string bytes = fileBytes(file);
                const std::string journalBytes = withJournal ? fileBytes(journal) : "";
                EXPECT_THAT(failureOfARun(type), HasSubstr("'" + file.string() + "' " + f.refusal));
                EXPECT_TRUE(fileBytes(file) == bytes) << "now " << fs::file_size(file) << " bytes";
                EXPECT_EQ(fs::exists(journal), withJournal);
                if (withJournal) {
                    EXPECT_TRUE(fileBytes(journal) == journalBytes);
                }
            }
        }
    }

    // A search of a face database with a hot journal cannot recover it: it says why.
    file = dir / "faces.db";
    enrol({{{kA}, {1}}});
    vexa::test::crashInTransaction(file, "DELETE FROM faces");
    EXPECT_THAT(failureOfARun("DatabaseSearchFeatures"), HasSubstr("attempt to write a readonly database"));

    // Beside a face database it is SQLite's recovery after a crash: the next enrolment undoes what the
    // crashed transaction had written.
    enrol({{{kB}, {2}}});
    EXPECT_THAT(keys(), ElementsAre("1", "2"));
}

TEST_F(FeatureDatabase, AFileExchangedWithTheCheckedOneIsNeverRecovered) {
    // Another program swaps the face database at the path with a file of the header and junk, over and
    // over, while enrolments open the path with a hot journal beside it: whichever file is found, the
    // journal may only ever be played back into a file that was checked.
    const fs::path other = dir / "other";
    enrol({{{kA}, {1}}});
    const std::string faces = fileBytes(file);
    const std::string junk = std::string("SQLite format 3", 16) + std::string(6384, 'j');
    const std::string journal = fileBytes(vexa::test::plantHotJournal(other));
    const auto write = [](const fs::path& to, const std::string& bytes) {
        std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
    };
    // Against a check by name, 13 to 26 runs in 250 had the junk rewritten (four rounds); at the
    // lowest of those rates this many runs miss the fault about once in 40,000.
    constexpr int kRuns = 200;
    int rewritten = 0;
    for (int run = 0; run < kRuns; ++run) {
        write(file, faces);
        write(other, junk);
        write(file.string() + "-journal", journal);
        struct stat junkFile {};
        ASSERT_EQ(::stat(other.c_str(), &junkFile), 0);
        std::atomic<bool> stop{false};
        std::thread exchanger([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
            }
        });
        failureOfARun("DatabaseInsertFeatures");
        stop = true;
        exchanger.join();
        for (const fs::path& path : {file, other}) {
            struct stat now {};
            ASSERT_EQ(::stat(path.c_str(), &now), 0);
            if (now.st_ino == junkFile.st_ino && fileBytes(path) != junk) ++rewritten;
        }
    }
    EXPECT_EQ(rewritten, 0) << "of " << kRuns << " runs";
}

TEST_F(FeatureDatabase, ADatabaseInWalModeIsEnrolledIntoAndSearchedThroughItsLog) {
    enrol({{{kA}, {1}}});
    column(file, "PRAGMA journal_mode=wal");
    ASSERT_EQ(fileBytes(file).substr(18, 2), std::string("\2\2", 2));
    const fs::path log = file.string() + "-wal";
    {
        // While another program holds the database open, what anyone commits stays in the log.
        OtherConnection other(file);
        other.run("SELECT count(*) FROM faces");
        const std::string bytes = fileBytes(file);
        vexa::test::plantFaceRow(file, 2, kB);
        auto pipeline = searcher();
        EXPECT_EQ(search(*pipeline, {kA, kB}), (std::pair<IntList, FloatList>{{1, 2}, {1, 1}}));

        // Two enrolments at once while the search holds the database open.
        kvo::Pipeline one = writer("DatabaseInsertFeatures", std::vector<Pass>(50, Pass{{kC}, {3}}));
        kvo::Pipeline two = writer("DatabaseInsertFeatures", std::vector<Pass>(50, Pass{{kD}, {4}}));
        auto runOne = std::async(std::launch::async, [&] { return runToEnd(one, "rowid"); });
        auto runTwo = std::async(std::launch::async, [&] { return runToEnd(two, "rowid"); });
        EXPECT_EQ(runOne.get().failure, "");
        EXPECT_EQ(runTwo.get().failure, "");
        EXPECT_EQ(search(*pipeline, {kA, kB, kC, kD}).first, (IntList{1, 2, 3, 4}));
        remove({1});
        EXPECT_EQ(search(*pipeline, {kA}), (std::pair<IntList, FloatList>{{2}, {0}}));
        pipeline->gracefulStop();
        pipeline->wait();

        EXPECT_TRUE(fileBytes(file) == bytes) << "the log was checkpointed while the database was open";
        EXPECT_GT(fs::file_size(log), 0u);
    }
    // The last connection to close moved the log into the file.
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(column(file, "SELECT count(*) FROM faces"), std::vector<std::string>{"101"});
    EXPECT_EQ(fileBytes(file).substr(18, 2), std::string("\2\2", 2));
}

TEST_F(FeatureDatabase, AFaceTableOnlyInTheWriteAheadLogIsRefusedAndLeftAsItWas) {
    // The file alone is checked before SQLite reads it through its log: a table still in the log could
    // as well be another file's pages laid over this one.
    column(file, "PRAGMA journal_mode=wal");
    OtherConnection other(file);
    other.run("CREATE TABLE faces (id INTEGER PRIMARY KEY, foreignKey INTEGER NOT NULL, features BLOB NOT NULL)");
    const fs::path log = file.string() + "-wal";
    const std::string bytes = fileBytes(file);
    const std::string logBytes = fileBytes(log);
    for (const char* type : {"DatabaseInsertFeatures", "DatabaseDeleteFeatures", "DatabaseSearchFeatures"}) {
        SCOPED_TRACE(type);
        EXPECT_THAT(failureOfARun(type), HasSubstr("'" + file.string() +
                                                   "' is not a face database: no table 'faces' in the file itself "
                                                   "(in WAL mode a table only in the write-ahead log is not trusted"));
        EXPECT_TRUE(fileBytes(file) == bytes);
        EXPECT_TRUE(fileBytes(log) == logBytes);
    }
}

// The record lock that a write lock on `length` bytes of `file` at `offset`
// would meet, as another process finds it: its type (F_UNLCK when none) and
// its holder. The kernel is asked from a child process, since this process's
// own locks never stand in its own way, and a descriptor of the file closed
// here would drop them.
struct HeldLock {
    short type = -1;
    pid_t holder = 0;
    bool operator==(const HeldLock&) const = default;
};

void PrintTo(const HeldLock& lock, std::ostream* out) {
    *out << (lock.type == F_WRLCK   ? "write lock"
             : lock.type == F_RDLCK ? "read lock"
                                    : "no lock")
         << " of process " << lock.holder;
}

HeldLock lockOn(const fs::path& file, off_t offset, off_t length) {
    int channel[2];
    if (::pipe(channel) != 0) throw std::runtime_error("no pipe");
    const char* const name = file.c_str();
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls in the child of a threaded process.
        struct flock query {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        query.l_start = offset;
        query.l_len = length;
        const int fd = ::open(name, O_RDWR | O_CLOEXEC);
        HeldLock found;
        if (fd >= 0 && ::fcntl(fd, F_GETLK, &query) == 0) found = {query.l_type, query.l_pid};
        const bool sent = ::write(channel[1], &found, sizeof found) == sizeof found;
        ::_exit(sent ? 0 : 1);
    }
    ::close(channel[1]);
    HeldLock found;
    const bool read = child > 0 && ::read(channel[0], &found, sizeof found) == sizeof found;
    ::close(channel[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    if (!read || found.type == -1) throw std::runtime_error("cannot ask for the locks on " + file.string());
    return found;
}

// SQLite's lock bytes: a writer's reserved byte, then the readers' shared
// range; in WAL mode the writer's lock is the first lock byte of the
// `-shm` file.
constexpr off_t kReservedByte = 0x40000001;
constexpr off_t kSharedFirst = 0x40000002;
constexpr off_t kSharedSize = 510;
constexpr off_t kWalWriteLock = 120;

// The writer's lock, then a reader's.
std::vector<HeldLock> locksOn(const fs::path& file, bool wal) {
    if (wal) return {lockOn(file.string() + "-shm", kWalWriteLock, 1), lockOn(file, kSharedFirst, kSharedSize)};
    return {lockOn(file, kReservedByte, 1), lockOn(file, kSharedFirst, kSharedSize)};
}

TEST_F(FeatureDatabase, OpeningTheFileKeepsTheLocksAnotherRunHolds) {
    // The system drops all of a process's record locks on a file when the process closes any descriptor
    // of it: another process could then write while an enrolment holds the write lock.
    for (const bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "in WAL mode" : "in rollback mode");
        fs::remove(file);
        enrol({{{kA}, {1}}});
        if (wal) vexa::test::switchToWalMode(file);
        kvo::Pipeline enrolment = writer("DatabaseInsertFeatures", {{{kA}, {2}}}, ", endless: true");
        enrolment.start();
        enrolment.readOutput<IntList>("rowid");
        // In its transaction: the write lock that keeps other writers out, and a reader's lock.
        const std::vector<HeldLock> held = locksOn(file, wal);
        ASSERT_EQ(held, (std::vector<HeldLock>{{F_WRLCK, ::getpid()}, {F_RDLCK, ::getpid()}}));

        auto pipeline = searcher();
        EXPECT_EQ(search(*pipeline, {kA}).first, IntList{1});
        EXPECT_EQ(locksOn(file, wal), held) << "after a search opened the file";
        pipeline->gracefulStop();
        pipeline->wait();
        EXPECT_EQ(locksOn(file, wal), held) << "after the search closed it";

        // A run that opens the file and ends without writing.
        kvo::Pipeline idle = writer("DatabaseDeleteFeatures", {});
        EXPECT_EQ(runToEnd(idle, nullptr).failure, "");
        EXPECT_EQ(locksOn(file, wal), held) << "after another writer opened and closed it";

        enrolment.fastStop();
        drain(enrolment, "rowid");
    }
}

TEST_F(FeatureDatabase, ANameThatMeansSomethingInAURIStillNamesTheFileForRecovery) {
    // Relative names are taken in the test's folder.
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{before};

    const std::string absolute = dir.string() + "/";
    const std::string names[] = {
        absolute + "who?.db",
        absolute + "a#b.db",
        absolute + "100%41.db",
        absolute + "two words.db",
        absolute + "\xc3\xbc.db",
        "/" + absolute + "slashes.db",
        ":memory:",
        "file:faces.db",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        file = name;
        const fs::path onDisk = name.starts_with('/') ? fs::path(name) : dir / name;
        EXPECT_THAT(enrol({{{kA}, {1}}}), ElementsAre(IntList{1}));
        ASSERT_TRUE(fs::is_regular_file(onDisk));
        // Row 1 deleted by a crashed writer comes back: the next row is 2.
        const fs::path journal = vexa::test::crashInTransaction(onDisk, "DELETE FROM faces");
        EXPECT_THAT(enrol({{{kB}, {2}}}), ElementsAre(IntList{2}));
        EXPECT_FALSE(fs::exists(journal));
    }
}
