// The ALSA tests start this program again as a child (with its own HOME and .asoundrc); every
// other start runs the tests.
#include "music_rig.hpp"
#include <cstring>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], kelvane::test::kAlsaChildFlag) == 0)
        return kelvane::test::alsa_child_main(std::vector<std::string>(argv + 2, argv + argc));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
