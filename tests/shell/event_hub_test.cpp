// The order and replacement of events on their way to the page.

#include <gtest/gtest.h>

#include <map>

#include "counting_payload.h"
#include "event_hub.h"

namespace fenmarlo::shell {
namespace {

// Checks EventHub, which holds page events only for event names someone listens to and hands them
// out one at a time. push returns true when the event is the first to wait in an empty hub, and
// next gives one event, then nothing more until taken is called with that event's generation. A
// waiting event with the same non-empty key is replaced in its place, but one already handed out
// is not. reset drops waiting events, listeners and the handed-out generation, while retained
// events outlive it until release.
PageEvent run_event(std::string key, std::string payload)
{
    return PageEvent{"run-state-changed", std::move(payload), std::move(key)};
}

// Takes every event in turn, passing each generation back to taken so the next one can go out, and
// returns the payload texts in the order they left.
std::vector<std::string> drain(EventHub& hub)
{
    std::vector<std::string> payloads;
    while (auto out = hub.next()) {
        payloads.push_back(out->event.payload.text());
        hub.taken(out->generation);
    }
    return payloads;
}

TEST(EventHub, DropsEventsNobodyListensTo)
{
    EventHub hub;
    // With no listener yet, the event is counted as unheard and nothing waits.
    EXPECT_FALSE(hub.push(run_event("r", "1")));
    EXPECT_EQ(hub.waiting(), 0u);
    EXPECT_EQ(hub.stats().dropped_unheard, 1u);

    auto id = hub.listen("run-state-changed");
    // A listener to one name does not keep events of another name.
    EXPECT_FALSE(hub.push(PageEvent{"other", "{}", ""}));
    EXPECT_TRUE(hub.unlisten("run-state-changed", id));
    EXPECT_FALSE(hub.unlisten("run-state-changed", id));
    EXPECT_FALSE(hub.push(run_event("r", "2")));
    // Three unheard drops: r1, the other event, and r2 pushed after the listener left.
    EXPECT_EQ(hub.stats().dropped_unheard, 3u);
}

TEST(EventHub, WakesTheDelivererOnceAndKeepsTheOrder)
{
    EventHub hub;
    hub.listen("run-state-changed");
    // Only the first push into an empty hub wakes the deliverer; the pushes after it find it
    // already woken.
    EXPECT_TRUE(hub.push(run_event("a", "a1")));
    EXPECT_FALSE(hub.push(run_event("b", "b1")));
    // Events with an empty key never replace each other, so x1 and x2 both stay.
    EXPECT_FALSE(hub.push(run_event("", "x1")));
    EXPECT_FALSE(hub.push(run_event("", "x2")));
    EXPECT_EQ(drain(hub), (std::vector<std::string>{"a1", "b1", "x1", "x2"}));
    EXPECT_TRUE(hub.push(run_event("a", "a2")));
}

TEST(EventHub, AWaitingEventIsReplacedButOneInFlightIsNot)
{
    EventHub hub;
    hub.listen("run-state-changed");
    hub.push(run_event("a", "a1"));
    hub.push(run_event("b", "b1"));
    hub.push(run_event("a", "a2"));
    auto first = hub.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event.payload.text(), "a2");
    // Nothing more goes out until the page has taken it.
    EXPECT_FALSE(hub.next());
    // a3 queues behind b1 rather than replacing the a2 in flight; a4 then replaces a3, and b2
    // replaces b1 in b1's place.
    hub.push(run_event("a", "a3"));
    hub.push(run_event("a", "a4"));
    hub.push(run_event("b", "b2"));
    EXPECT_TRUE(hub.taken(first->generation));
    EXPECT_EQ(drain(hub), (std::vector<std::string>{"b2", "a4"}));
    // Replaced: a1, a3 and b1; delivered: a2, b2 and a4.
    EXPECT_EQ(hub.stats().replaced, 3u);
    EXPECT_EQ(hub.stats().delivered, 3u);
}

// Payloads read only when they go out: the page gets the newest of each key, in
// the place of the first one that waited, and no other payload is ever read.
TEST(EventHub, OnlyThePayloadsThatGoOutAreRead)
{
    EventHub hub;
    hub.listen("run-state-changed");
    std::map<std::string, std::vector<std::shared_ptr<const testing::CountingPayload>>> sources;
    auto push = [&](const std::string& key, int i) {
        auto [payload, source] = testing::counting_payload(key + std::to_string(i));
        sources[key].push_back(source);
        hub.push(PageEvent{"run-state-changed", std::move(payload), key});
    };
    push("a", 1);
    auto in_flight = hub.next();
    ASSERT_TRUE(in_flight);
    for (int i = 2; i <= 50; ++i) {
        push("a", i);
        push("b", i);
    }
    hub.push(run_event("", "plain"));
    push("c", 1);
    // next alone has not read the payload; the text() call below is the first read.
    EXPECT_EQ(sources["a"][0]->reads(), 0);
    EXPECT_EQ(in_flight->event.payload.text(), "a1");
    hub.taken(in_flight->generation);
    EXPECT_EQ(drain(hub), (std::vector<std::string>{"a50", "b50", "plain", "c1"}));

    // Dropped with the page that listened: never read either.
    push("d", 1);
    hub.reset();

    int reads = 0;
    for (const auto& [key, list] : sources) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Went out: the in-flight a1 and the last push of every key but d, which reset
            // dropped.
            bool went_out = (key == "a" && i == 0) || (key != "d" && i + 1 == list.size());
            EXPECT_EQ(list[i]->reads(), went_out ? 1 : 0) << key << " #" << i;
            reads += list[i]->reads();
        }
    }
    EXPECT_EQ(reads, 4);
    EXPECT_EQ(hub.stats().delivered, 5u);
    // a3 to a50 and b3 to b50 each replaced a waiting event: 48 + 48 = 96; the five deliveries
    // count the in-flight a1.
    EXPECT_EQ(hub.stats().replaced, 96u);
}

TEST(EventHub, AReplacedPageHearsNothingOfTheOldOne)
{
    EventHub hub;
    hub.listen("run-state-changed");
    hub.push(run_event("a", "a1"));
    auto in_flight = hub.next();
    hub.push(run_event("b", "b1"));
    hub.reset();
    EXPECT_EQ(hub.waiting(), 0u);
    // The generation handed out before reset no longer matches, so taken refuses it; reset also
    // dropped the listener, so c1 is unheard.
    EXPECT_FALSE(hub.taken(in_flight->generation));
    EXPECT_FALSE(hub.push(run_event("c", "c1")));

    hub.listen("run-state-changed");
    hub.push(run_event("d", "d1"));
    EXPECT_EQ(drain(hub), (std::vector<std::string>{"d1"}));
}

TEST(EventHub, TheLastUnsubscribeDropsWaitingEvents)
{
    EventHub hub;
    auto first = hub.listen("run-state-changed");
    auto second = hub.listen("run-state-changed");
    EXPECT_NE(first, second);
    hub.push(run_event("a", "a1"));
    hub.unlisten("run-state-changed", first);
    EXPECT_EQ(hub.waiting(), 1u);
    hub.unlisten("run-state-changed", second);
    EXPECT_EQ(hub.waiting(), 0u);
}

// A lasting state (the store cannot be saved) reaches pages that listen after it
// began, a new page included, until it ends.
TEST(EventHub, ARetainedEventGoesToEachLaterListenerUntilReleased)
{
    EventHub hub;
    hub.retain(PageEvent{"store-save-failed", "first", ""});
    // A second retain of the same name takes the place of the first, so only "second" is ever
    // delivered.
    hub.retain(PageEvent{"store-save-failed", "second", ""});
    EXPECT_EQ(hub.waiting(), 0u);
    hub.listen("run-state-changed");
    EXPECT_EQ(hub.waiting(), 0u);
    hub.listen("store-save-failed");
    EXPECT_EQ(drain(hub), (std::vector<std::string>{"second"}));

    hub.reset();
    hub.listen("store-save-failed");
    // The retained event survives reset and reaches the new page's listener; only release ends it.
    EXPECT_EQ(drain(hub), (std::vector<std::string>{"second"}));

    hub.release("store-save-failed");
    hub.reset();
    hub.listen("store-save-failed");
    EXPECT_EQ(hub.waiting(), 0u);
}

} // namespace
} // namespace fenmarlo::shell
