/*
 * Checks that new_uuid_v4 gives lower-case version-four text whose variant digit is 8 to b, and
 * that 100 calls give 100 distinct ids.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace fenmarlo;

TEST(Uuid, VersionFourInLowerCaseGroups)
{
    std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}
