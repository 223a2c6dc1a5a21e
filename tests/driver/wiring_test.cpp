// Every command of the page has its body once the wiring has run: none answers "not available yet".
#include "kelvane/core/dispatcher.hpp"
#include "kelvane/wiring/wiring.hpp"
#include <gtest/gtest.h>

TEST(Wiring, EveryCommandOfThePageHasABody)
{
    kelvane::Dispatcher dispatcher;
    kelvane::wiring::register_all_commands(dispatcher);
    ASSERT_EQ(dispatcher.names().size(), 26u);
    for (auto name : dispatcher.names())
        EXPECT_TRUE(dispatcher.find(name)->body) << name;
}
