// The context thread and the end of a start whose context cannot be built.

#include <gtest/gtest.h>
#include <pthread.h>

#include "startup.h"

namespace fenmarlo::shell {
namespace {

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMegabyteStack)
{
    std::string name;
    std::size_t stack = 0;
    bool other_thread = false;
    auto caller = pthread_self();
    // Records the thread's name, its stack size and whether it differs from the caller, then
    // builds the real context on it.
    auto built = build_context_on_thread([&]() -> Result<AppContext> {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        // The attributes filled by pthread_getattr_np are released once the stack size has been
        // read.
        pthread_attr_destroy(&attributes);
        other_thread = !pthread_equal(caller, pthread_self());
        return build_app_context();
    });
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->config.product_name, "fenmarlo");
    EXPECT_EQ(name, "app-context");
    EXPECT_EQ(stack, 8u * 1024 * 1024);
    EXPECT_TRUE(other_thread);
}

TEST(ContextThread, AnExceptionIsTheBuildsError)
{
    // The exception's message text becomes the Result's error.
    auto built = build_context_on_thread([]() -> Result<AppContext> { throw std::runtime_error("no memory left"); });
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "no memory left");
}

TEST(StartApplicationDeathTest, AContextThatCannotBeBuiltEndsTheProcessWith101)
{
    // The threadsafe style re-runs the test binary for the child, so the child does not fork a
    // process that is already running threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto start = [] {
        StartupParts parts;
        parts.build_context = [] {
            auto texts = compiled_in_context_texts();
            // A version that is not major.minor.patch makes the context build fail.
            texts.version = "not a version";
            return build_app_context(texts);
        };
        // Would be a fault if the start went on: no window may be made.
        parts.store_init = [](AppHandlePtr) { std::abort(); };
        start_application(std::move(parts));
    };
    // EXPECT_EXIT checks both the exit code and that stderr matches this message.
    EXPECT_EXIT(start(), ::testing::ExitedWithCode(101),
        "The generated application context failed during its creation: version \"not a version\" is not "
        "major.minor.patch\n");
}

} // namespace
} // namespace fenmarlo::shell
