// Environment and path helpers of the platform layer.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "kvo/core/Exception.hpp"
#include "kvo/core/environment.hpp"

namespace fs = std::filesystem;

// getenv_as_int uses the leading digits after optional spaces and ignores what follows, so "12abc"
// gives 12. Text with no digits, an empty value, or a number too large for the type gives the
// default instead.
TEST(Environment, VariablesFallBackToTheirDefaults) {
    ::unsetenv("VEXA_TEST_VAR");
    EXPECT_EQ(kvo::getenv("VEXA_TEST_VAR", "dflt"), "dflt");
    EXPECT_EQ(kvo::getenv_as_int("VEXA_TEST_VAR", 7), 7u);

    const struct {
        const char* value;
        unsigned long long expected;
    } cases[] = {{"12", 12}, {" 8", 8}, {"12abc", 12}, {"abc", 7}, {"", 7}, {"99999999999999999999999", 7}};
    for (const auto& c : cases) {
        ::setenv("VEXA_TEST_VAR", c.value, 1);
        EXPECT_EQ(kvo::getenv_as_int("VEXA_TEST_VAR", 7), c.expected) << c.value;
    }
    ::setenv("VEXA_TEST_VAR", "", 1);
    // getenv returns the empty value rather than the default, unlike getenv_as_int.
    EXPECT_EQ(kvo::getenv("VEXA_TEST_VAR", "dflt"), "");  // set but empty is not unset
    ::unsetenv("VEXA_TEST_VAR");
}

// Relative paths resolve against the install directory or the current directory, and "a/../b" is
// normalised to b. Absolute paths pass through unchanged. With true as the second argument, a path
// that does not exist throws.
TEST(Environment, PathsResolveAgainstTheirBase) {
    const fs::path install = kvo::get_install_dir();
    EXPECT_TRUE(fs::exists(install / "test_platform"));
    EXPECT_EQ(kvo::resolve_path_relative_to_kvo("logs/a", false), (install / "logs/a").string());
    EXPECT_EQ(kvo::resolve_path_relative_to_kvo("/var/x", false), "/var/x");
    EXPECT_EQ(kvo::resolve_relative_path("a/../b", false), (fs::current_path() / "b").string());
    EXPECT_THROW(kvo::resolve_relative_path("/nonexistent/x", true), kvo::Exception);
}
