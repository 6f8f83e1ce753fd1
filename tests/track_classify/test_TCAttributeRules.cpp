// The three-case attribute rule, alone and over the six classified attributes.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "jobs/track_classify/TCAttributeRule.h"
#include "tests/track_classify/TrackClassifyFixture.h"

using namespace tc_test;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(AttributeRule, DecidesByStoredStabilityThenStrictScores) {
    using U = AttributeUpdate;
    const struct {
        float score;
        bool stable;
        float storedScore;
        bool storedStable;
        U expected;
    } cases[] = {
        // Stable: only a stable reading of strictly higher score.
        {0.6f, true, 0.5f, true, U::StableBetter},
        {0.5f, true, 0.5f, true, U::None},
        {0.9f, false, 0.5f, true, U::None},
        {kNaN, true, 0.5f, true, U::None},
        {0.2f, true, kNaN, true, U::StableBetter},  // a stored NaN does not freeze the attribute
        // Newly stable: whatever its score.
        {0.1f, true, 0.9f, false, U::NewlyStable},
        {kNaN, true, 0.9f, false, U::NewlyStable},
        {-1.0f, true, -0.1f, false, U::NewlyStable},
        // Unstable: above kAttributeScoreMin and strictly above the stored score.
        {0.6f, false, 0.5f, false, U::UnstableBetter},
        {0.5f, false, 0.5f, false, U::None},
        {kAttributeScoreMin, false, -0.1f, false, U::None},
        {std::nextafter(kAttributeScoreMin, 1.0f), false, -0.1f, false, U::UnstableBetter},
        {kNaN, false, -0.1f, false, U::None},
        {kInf, false, 0.5f, false, U::UnstableBetter},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(attributeRule(c.score, c.stable, c.storedScore, c.storedStable), c.expected)
            << "score=" << c.score << " stable=" << c.stable << " stored=" << c.storedScore << "/" << c.storedStable;
    }
}

namespace {

// One classified attribute: how a sub-pipeline answer for it is fed to the
// job, and how the stored attribute is read back. Values are small numbers
// written as texts ("v3") or as ages (30).
struct AttributeCase {
    const char* name;
    const char* label;
    std::function<bool(TestJob&, std::int32_t id, int value, float score, bool stable)> feed;
    std::function<int(const TrackedObject&)> value;
    std::function<float(const TrackedObject&)> score;
    std::function<bool(const TrackedObject&)> stable;
};

std::string text(int value) { return "v" + std::to_string(value); }
int number(const std::string& stored) { return stored.empty() ? 0 : std::stoi(stored.substr(1)); }

// The other attribute of the same answer is fed a reading that never updates.
const AttributeCase kAttributes[] = {
    {"plate text", "licenseplate",
     [](TestJob& job, std::int32_t id, int v, float s, bool b) {
         return job.updateTracksLP(0, {id}, {kvo::Mat(8, 8)}, {{id}, {text(v)}, {s}, {b}, {""}, {0.0f}, {false}});
     },
     [](const TrackedObject& o) { return number(o.lpString); }, [](const TrackedObject& o) { return o.lpStringScore; },
     [](const TrackedObject& o) { return o.lpStringStable; }},
    {"plate state", "licenseplate",
     [](TestJob& job, std::int32_t id, int v, float s, bool b) {
         return job.updateTracksLP(0, {id}, {kvo::Mat(8, 8)}, {{id}, {""}, {0.0f}, {false}, {text(v)}, {s}, {b}});
     },
     [](const TrackedObject& o) { return number(o.lpState); }, [](const TrackedObject& o) { return o.lpStateScore; },
     [](const TrackedObject& o) { return o.lpStateStable; }},
    {"colour", "car",
     [](TestJob& job, std::int32_t id, int v, float s, bool b) {
         return job.updateTracksCar(0, {id}, {kvo::Mat(8, 8)}, {{id}, {""}, {0.0f}, {false}, {text(v)}, {s}, {b}});
     },
     [](const TrackedObject& o) { return number(o.color); }, [](const TrackedObject& o) { return o.colorScore; },
     [](const TrackedObject& o) { return o.colorStable; }},
    {"make/model", "car",
     [](TestJob& job, std::int32_t id, int v, float s, bool b) {
         return job.updateTracksCar(0, {id}, {kvo::Mat(8, 8)}, {{id}, {text(v)}, {s}, {b}, {""}, {0.0f}, {false}});
     },
     [](const TrackedObject& o) { return number(o.makeModel); },
     [](const TrackedObject& o) { return o.makeModelScore; }, [](const TrackedObject& o) { return o.makeModelStable; }},
    {"age", "face",
     [](TestJob& job, std::int32_t id, int v, float s, bool b) {
         return job.updateTracksFace(0, {id}, {kvo::Mat(8, 8)},
                                     {{id}, {10.0f * static_cast<float>(v)}, {s}, {b}, {""}, {0.0f}, {false}, {-1.0f}});
     },
     [](const TrackedObject& o) { return static_cast<int>(o.age / 10.0f); },
     [](const TrackedObject& o) { return o.ageScore; }, [](const TrackedObject& o) { return o.ageStable; }},
    {"gender", "face",
     [](TestJob& job, std::int32_t id, int v, float s, bool b) {
         return job.updateTracksFace(0, {id}, {kvo::Mat(8, 8)},
                                     {{id}, {0.0f}, {0.0f}, {false}, {text(v)}, {s}, {b}, {-1.0f}});
     },
     [](const TrackedObject& o) { return number(o.gender); }, [](const TrackedObject& o) { return o.genderScore; },
     [](const TrackedObject& o) { return o.genderStable; }},
};

// One reading and the stored attribute after it.
struct Step {
    int value;
    float score;
    bool stable;
    int storedValue;
    float storedScore;
    bool storedStable;
};

// Every case of the rule, in the order a track can meet them.
const Step kSteps[] = {
    {1, 0.001f, false, 0, -0.1f, false},  // unstable at the minimum: kept
    {2, 0.5f, false, 2, 0.5f, false},     // unstable better
    {3, 0.5f, false, 2, 0.5f, false},     // unstable, equal score: kept
    {4, 0.3f, true, 4, 0.3f, true},       // newly stable, lower score
    {5, 0.9f, false, 4, 0.3f, true},      // unstable never replaces stable
    {6, 0.3f, true, 4, 0.3f, true},       // stable, equal score: kept
    {7, 0.4f, true, 7, 0.4f, true},       // stable better
};

}  // namespace

class AttributeRules : public TrackClassifyTest {};

TEST_F(AttributeRules, EachAttributeFollowsTheRuleAndAnnouncesEveryUpdate) {
    for (const AttributeCase& attribute : kAttributes) {
        SCOPED_TRACE(attribute.name);
        job->_objectsByTrackID.clear();
        ASSERT_TRUE(frame(0, {{4, attribute.label}}));
        take();
        int previousValue = 0;
        for (const Step& step : kSteps) {
            SCOPED_TRACE(step.value);
            ASSERT_TRUE(attribute.feed(*job, 4, step.value, step.score, step.stable));
            const TrackedObject& o = object(4);
            EXPECT_EQ(attribute.value(o), step.storedValue);
            EXPECT_EQ(attribute.score(o), step.storedScore);
            EXPECT_EQ(attribute.stable(o), step.storedStable);
            const bool updated = step.storedValue != previousValue;
            EXPECT_EQ(takeOfType("object").size(), updated ? 1u : 0u);
            previousValue = step.storedValue;
        }
    }
}
