// The real window under Xvfb: the page from the embedded files, page calls through
// the bridge, events, the capability checks, frames and links.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "counting_payload.h"
#include "harness.h"
#include "page_scripts.h"
#include "page_text_parts.h"

namespace fenmarlo::testing {
namespace {

constexpr const char* refused = "Refused: the call did not come from the application's own page";

// A stand-in for the program's dispatcher: "echo" answers its arguments from a
// worker thread, "fail" fails, everything else is unknown.
struct FakeCommands {
    std::atomic<int> calls{0};
    std::vector<std::thread> workers;

    ~FakeCommands()
    {
        for (auto& worker : workers)
            worker.join();
    }

    shell::CommandHandler handler()
    {
        return [this](CommandCall call) {
            if (call.name != "echo" && call.name != "fail")
                return false;
            ++calls;
            if (call.name == "fail") {
                call.reply(make_error("Flow not found"));
                return true;
            }
            workers.emplace_back(
                [call = std::move(call)] { call.reply(json_compact_text(std::get<JsonValue>(call.args))); });
            return true;
        };
    }
};

TEST(Window, TitledWithTheVersionAndShowsTheEmbeddedPage)
{
    ShellHarness app;
    app.wait_for_page();
    EXPECT_EQ(app.main_window().title(), "fenmarlo - 0.0.5");
    EXPECT_EQ(app.eval("return location.href;").value(), "\"fenmarlo://localhost/index.html\"");
    EXPECT_EQ(app.eval("return document.title;").value(), "\"Fenmarlo\"");
    // The style sheet applied and the script mounted its root.
    EXPECT_EQ(app.eval("return getComputedStyle(document.documentElement).backgroundColor;").value(),
        "\"rgb(246, 246, 246)\"");
    EXPECT_EQ(app.eval("return Object.keys(document.getElementById('root'))"
                       ".some(k => k.startsWith('__reactContainer'));")
                  .value(),
        "true");
    // Served as the page asks for them, and unknown paths give the document.
    EXPECT_EQ(app.eval(R"js(
        const script = document.querySelector('script[type=module]').src;
        const style = document.querySelector('link[rel=stylesheet]').href;
        const type = async (url) => (await fetch(url)).headers.get('content-type');
        return [await type(script), await type(style), await type('/fenmarlo.svg'), await type('/flows/1')];)js")
                  .value(),
        R"(["text/javascript","text/css","image/svg+xml","text/html"])");
}

// A page held up for longer than a script's wait: the wait gives up, and the
// answer that comes later goes nowhere, not into the evaluations waited for
// after it.
TEST(Window, AScriptThatOutlastsItsWaitAnswersIntoNothing)
{
    ShellHarness app;
    app.wait_for_page();
    auto late = app.eval("await new Promise((r) => setTimeout(r, 300)); window.__lateDone = true; return 'late';",
        {}, std::chrono::milliseconds(1));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "the script did not finish in time");
    bool done = false;
    for (int i = 0; !done; ++i) {
        auto answer = app.eval("return [" + std::to_string(i) + ", window.__lateDone === true];");
        ASSERT_TRUE(answer.ok()) << answer.error();
        ASSERT_EQ(answer.value().rfind("[" + std::to_string(i) + ",", 0), 0u) << answer.value();
        done = answer.value().find("true") != std::string::npos;
    }
    // Once more after the late answer has come.
    EXPECT_EQ(app.eval("return 'after';").value(), "\"after\"");
}

TEST(Window, AConfigurationWithoutAVersionIsTitledWithTheBarePrefix)
{
    ShellHarness app({.build_context = [] {
        auto context = shell::build_app_context();
        if (context)
            context->config.version.reset();
        return context;
    }});
    EXPECT_EQ(app.main_window().title(), "fenmarlo - ");
}

TEST(Window, PageCallsReachTheDispatcherAndItsAnswersReachThePage)
{
    FakeCommands commands;
    ShellHarness app({.commands = commands.handler()});
    app.wait_for_page();

    EXPECT_EQ(app.invoke("echo", R"({"flowId":"f1","n":[1,2.5]})").value(), R"({"flowId":"f1","n":[1,2.5]})");
    auto failed = app.invoke("fail");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Flow not found");
    auto unknown = app.invoke("get_flow ");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Command get_flow  not found");
    EXPECT_EQ(commands.calls, 2);
}

// An answer of megabytes reaches the page in parts, which the bridge takes one
// after the other; only a call with the token gets a part.
TEST(Window, ALargeAnswerArrivesWhole)
{
    FakeCommands commands;
    ShellHarness app({.commands = commands.handler()});
    app.wait_for_page();

    std::string text;
    while (text.size() < 1'000'000)
        text += "a\u00e9\u20ac\U0001F600";
    const std::string args = json_compact_text(JsonValue{{"text", text}});
    auto answer = app.invoke("echo", args);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer.value() == args);

    // Even from the bridge's own script world, where the handler is.
    auto taken = app.eval_in_world(shell::bridge_world_name, R"js(
        const post = (message) => window.webkit.messageHandlers.fenmarlo.postMessage(JSON.stringify(message))
            .then((part) => typeof part, (e) => e.message);
        return [await post({ token: '', take: 1, index: 0 }), await post({ take: 1, index: 1 })];)js");
    EXPECT_EQ(taken.value(), std::string(R"([")") + refused + R"(",")" + refused + R"("])");
}

TEST(Window, ShellCommandsNeedAGrantAndMustBeProvided)
{
    FakeCommands commands;
    ShellHarness app({.commands = commands.handler()});
    app.wait_for_page();

    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    for (const auto& c :
        std::vector<Case>{
            {"plugin:window|set_title", R"({"title":"x"})", "Command plugin:window|set_title not allowed by ACL"},
            {"plugin:shell|execute", "{}", "Command plugin:shell|execute not allowed by ACL"},
            {"plugin:event", "{}", "Command plugin:event not allowed by ACL"},
            // Granted to "main", but not something this shell offers.
            {"plugin:app|version", "{}", "Command plugin:app|version not found"},
            {"plugin:store|get", R"({"key":"flow-store"})", "Command plugin:store|get not found"},
            {"plugin:opener|reveal_item_in_dir", R"({"path":"/"})",
                "Command plugin:opener|reveal_item_in_dir not found"},
            {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", "Not allowed to open url file:///etc/passwd"},
            {"plugin:opener|open_url", R"j({"url":"javascript:alert(1)"})j",
                "Not allowed to open url javascript:alert(1)"},
            {"plugin:opener|open_url", "{}",
                "invalid args `url` for command `open_url`: command open_url missing required key url"},
            {"plugin:event|listen", R"({"event":null})",
                "invalid args `event` for command `listen`: invalid type: null, expected a string"},
        }) {
        auto answer = app.invoke(c.command, c.args);
        ASSERT_FALSE(answer.ok()) << c.command;
        EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_TRUE(app.opened_urls().empty());
    EXPECT_EQ(commands.calls, 0);

    EXPECT_EQ(app.invoke("plugin:opener|open_url", R"({"url":"https://example.org/a?b=1"})").value(), "null");
    EXPECT_EQ(app.invoke("plugin:opener|open_url", R"({"url":"mailto:someone@example.org"})").value(), "null");
    EXPECT_EQ(app.opened_urls(), (std::vector<std::string>{"https://example.org/a?b=1", "mailto:someone@example.org"}));
}

// Records what __fenmarloDeliver receives, keeping any deliverer the page has.
constexpr const char* record_events = R"js(
    window.__received = [];
    const previous = window.__fenmarloDeliver;
    window.__fenmarloDeliver = (name, payload) => {
        window.__received.push([name, JSON.parse(payload)]);
        if (previous) previous(name, payload);
    };
    return true;)js";

TEST(Window, EventsReachListenersInOrderUntilTheyUnsubscribe)
{
    ShellHarness app;
    app.wait_for_page();
    ASSERT_TRUE(app.eval(record_events).ok());
    auto id = app.invoke("plugin:event|listen", R"({"event":"run-state-changed"})");
    ASSERT_TRUE(id.ok()) << id.error();

    // Emitted from another thread, as a run does.
    std::thread([handle = app.handle()] {
        for (int i = 0; i < 3; ++i)
            (void)handle->emit_event(
                "run-state-changed", R"({"id":"r)" + std::to_string(i) + R"("})", "r" + std::to_string(i));
        (void)handle->emit_event("other-event", "{}", "");
    }).join();
    ASSERT_TRUE(app.wait_for_js("window.__received.length >= 3"));
    EXPECT_EQ(app.eval("return window.__received;").value(),
        R"([["run-state-changed",{"id":"r0"}],["run-state-changed",{"id":"r1"}],["run-state-changed",{"id":"r2"}]])");

    ASSERT_EQ(
        app.invoke("plugin:event|unlisten", R"({"event":"run-state-changed","eventId":)" + id.value() + "}").value(),
        "null");
    ASSERT_TRUE(app.invoke("plugin:event|listen", R"({"event":"other-event"})").ok());
    auto dropped_before = app.shell().events().stats().dropped_unheard;
    (void)app.handle()->emit_event("run-state-changed", R"({"id":"late"})", "late");
    EXPECT_EQ(app.shell().events().stats().dropped_unheard, dropped_before + 1);
    // Events reach the page in order: once one emitted after it is there, the
    // unheard one can no longer come.
    (void)app.handle()->emit_event("other-event", R"({"after":"late"})", "");
    ASSERT_TRUE(app.wait_for_js("window.__received.length >= 4"));
    EXPECT_EQ(app.eval("return window.__received.slice(3);").value(), R"([["other-event",{"after":"late"}]])");
}

TEST(Window, AWaitingEventIsReplacedByANewerOneWithTheSameKey)
{
    ShellHarness app;
    app.wait_for_page();
    ASSERT_TRUE(app.eval(record_events).ok());
    ASSERT_TRUE(app.invoke("plugin:event|listen", R"({"event":"run-state-changed"})").ok());

    // Emitted while the main loop does not run: the page has taken none of them.
    auto handle = app.handle();
    for (int i = 1; i <= 50; ++i) {
        (void)handle->emit_event("run-state-changed", R"({"run":"a","values":)" + std::to_string(i) + "}", "a");
        (void)handle->emit_event("run-state-changed", R"({"run":"b","values":)" + std::to_string(i) + "}", "b");
    }
    // One emitted after them without a key, never replaced: it comes after
    // whatever is left of them.
    (void)handle->emit_event("run-state-changed", R"({"after":"all"})", "");
    ASSERT_TRUE(app.wait_for_js("window.__received.some(([, p]) => p.after === 'all')"));
    EXPECT_EQ(app.eval("return window.__received.map(([, p]) => p);").value(),
        R"([{"run":"a","values":50},{"run":"b","values":50},{"after":"all"}])");
}

// A payload is put together only for the page: of fifty events waiting under one
// key, the one the page is handed is the only one read.
TEST(Window, OnlyTheDeliveredPayloadIsRead)
{
    ShellHarness app;
    app.wait_for_page();
    ASSERT_TRUE(app.eval(record_events).ok());
    ASSERT_TRUE(app.invoke("plugin:event|listen", R"({"event":"run-state-changed"})").ok());

    // Emitted while the main loop does not run: the page has taken none of them.
    std::vector<std::shared_ptr<const CountingPayload>> sources;
    for (int i = 1; i <= 50; ++i) {
        auto [payload, source] = counting_payload(R"({"run":"a","values":)" + std::to_string(i) + "}");
        sources.push_back(source);
        ASSERT_TRUE(app.handle()->emit_event("run-state-changed", std::move(payload), "a").ok());
    }
    ASSERT_TRUE(app.wait_for_js("window.__received.length >= 1"));
    // Events reach the page in order, so once this one is there nothing of "a"
    // is left on its way.
    ASSERT_TRUE(app.handle()->emit_event("run-state-changed", R"({"run":"b"})", "b").ok());
    ASSERT_TRUE(app.wait_for_js("window.__received.length >= 2"));
    EXPECT_EQ(
        app.eval("return window.__received.map(([, p]) => p);").value(), R"([{"run":"a","values":50},{"run":"b"}])");
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(sources[i]->reads(), i == 49 ? 1 : 0) << "payload " << i + 1;
}

// A payload of megabytes goes to the page in parts; characters of two, three and
// four bytes lie across every place where a part could end. The page gets each
// payload whole, byte for byte, and the events in the order they were emitted.
TEST(Window, ALargePayloadArrivesWholeAndInOrder)
{
    ShellHarness app;
    app.wait_for_page();
    ASSERT_TRUE(app.eval(R"js(
        window.__texts = [];
        window.__fenmarloDeliver = (name, payload) => window.__texts.push(payload);
        return true;)js")
                    .ok());
    ASSERT_TRUE(app.invoke("plugin:event|listen", R"({"event":"run-state-changed"})").ok());

    std::string large = R"({"text":")";
    while (large.size() < 1'500'000)
        large += "aé€😀";
    large += R"("})";
    const std::vector<std::string> payloads{R"({"n":1})", large, R"({"n":3})", ""};
    for (std::size_t i = 0; i < payloads.size(); ++i)
        ASSERT_TRUE(app.handle()->emit_event("run-state-changed", payloads[i], "run-" + std::to_string(i)).ok());
    ASSERT_TRUE(app.wait_for_js("window.__texts.length >= 4"));
    auto texts = json_parse_text(app.eval("return window.__texts;").value()).value();
    ASSERT_EQ(texts.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i)
        EXPECT_TRUE(texts[i] == payloads[i]) << "event " << i;
}

// The page puts a payload together only from parts that follow each other from
// the first on: a new document that gets the rest of an event begun for the
// one before never hands the page a piece of it.
TEST(Window, ThePageKeepsOnlyPartsThatFollowEachOther)
{
    ShellHarness app;
    app.wait_for_page();
    EXPECT_EQ(app.eval(R"js(
        const take = window.__fenmarloEventPart;
        return [
            take('8', 1, 'the rest of an event begun elsewhere', true),
            take('9', 0, 'one', false), take('9', 2, 'three', true),
            take('10', 0, 'one', false), take('11', 1, 'two', true),
            take('12', 0, 'a', false), take('12', 1, 'b', false), take('12', 2, 'c', true),
            take('13', 0, 'whole', true),
        ];)js")
                  .value(),
        R"([null,null,null,null,null,null,null,"abc","whole"])");
}

TEST(Window, EventsStopWhenThePageIsReplaced)
{
    ShellHarness app;
    app.wait_for_page();
    ASSERT_TRUE(app.invoke("plugin:event|listen", R"({"event":"run-state-changed"})").ok());
    ASSERT_TRUE(app.eval("window.__old = true; setTimeout(() => location.reload(), 0); return true;").ok());
    ASSERT_TRUE(app.wait_for_js("window.__old === undefined && document.readyState === 'complete'"));
    ASSERT_TRUE(app.eval(record_events).ok());
    auto dropped_before = app.shell().events().stats().dropped_unheard;
    (void)app.handle()->emit_event("run-state-changed", "{}", "r");
    EXPECT_EQ(app.shell().events().stats().dropped_unheard, dropped_before + 1);
}

TEST(Window, CallsWithoutTheTokenAreRefused)
{
    FakeCommands commands;
    ShellHarness app({.commands = commands.handler()});
    app.wait_for_page();
    // The page's own script does not even see the message handler, whatever it knows.
    EXPECT_EQ(app.eval(R"js(
        const handlers = window.webkit && window.webkit.messageHandlers;
        return typeof (handlers && handlers.fenmarlo);)js")
                  .value(),
        "\"undefined\"");
    // Straight to the message handler, from the one world where it is.
    for (const char* message : {R"({"token":"","cmd":"echo","args":"{}"})", R"({"cmd":"echo","args":"{}"})",
             R"("echo")", R"({"token":"0000","cmd":"echo","args":"{}"})"}) {
        auto outcome = app.eval_in_world(shell::bridge_world_name, R"js(
            try {
                return { ok: await window.webkit.messageHandlers.fenmarlo.postMessage(message) };
            } catch (e) {
                return { err: e.message };
            })js",
            {{"message", message}});
        EXPECT_EQ(outcome.value(), std::string(R"({"err":")") + refused + "\"}") << message;
    }
    EXPECT_EQ(commands.calls, 0);
}

// Page script that changes everything a serialiser could consult still gets its
// answers, and never sees the token: nothing that builds a call's envelope can
// be changed by the page.
TEST(Window, ThePageNeverSeesTheTokenWhateverItChangesInJson)
{
    FakeCommands commands;
    ShellHarness app({.commands = commands.handler()});
    app.wait_for_page();
    // Large enough to come in parts, so the requests for the parts are built too.
    std::string text(3 * shell::page_text_part_size, 'x');
    const std::string large = json_compact_text(JsonValue{{"text", text}});
    auto outcome = app.eval(R"js(
        const seen = [];
        const saved = {
            stringify: JSON.stringify,
            object: Object.getOwnPropertyDescriptor(Object.prototype, 'toJSON'),
            array: Object.getOwnPropertyDescriptor(Array.prototype, 'toJSON'),
            string: Object.getOwnPropertyDescriptor(String.prototype, 'toJSON'),
        };
        const spy = (prototype, kind) => Object.defineProperty(prototype, 'toJSON', {
            configurable: true, writable: true, enumerable: false,
            value: function () {
                seen.push([kind, this]);
                return kind === 'string' ? String.prototype.valueOf.call(this) : this;
            },
        });
        const restore = (prototype, descriptor) => descriptor ? Object.defineProperty(prototype, 'toJSON', descriptor)
                                                              : delete prototype.toJSON;
        const invoke = (cmd, args) => window.__FENMARLO__.invoke(cmd, args).then((ok) => ({ ok }), (e) => ({
            err: e instanceof Error ? e.message : 'not an Error',
        }));
        let answers;
        try {
            spy(Object.prototype, 'object');
            spy(Array.prototype, 'array');
            spy(String.prototype, 'string');
            JSON.stringify = function (...args) {
                seen.push(['stringify', args]);
                return saved.stringify.apply(this, args);
            };
            const whole = await invoke('echo', large);
            answers = [
                await invoke('echo', '{"flowId":"f1","n":[1,2.5]}'),
                whole.ok === large ? 'whole' : whole,
                await invoke('fail', '{}'),
                await invoke(new String('echo'), '[]'),
            ];
        } finally {
            JSON.stringify = saved.stringify;
            restore(Object.prototype, saved.object);
            restore(Array.prototype, saved.array);
            restore(String.prototype, saved.string);
        }
        let looked;
        try {
            looked = JSON.stringify(seen);
        } catch (e) {
            looked = 'unreadable: ' + e.message;
        }
        return { answers, looked };)js",
        {{"large", large}});
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    auto result = json_parse_text(outcome.value()).value();
    EXPECT_EQ(json_compact_text(result["answers"]),
        R"([{"ok":"{\"flowId\":\"f1\",\"n\":[1,2.5]}"},"whole",{"err":"Flow not found"},{"ok":"[]"}])");
    const auto& token = app.shell().page_token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(outcome.value().find(token), std::string::npos) << result["looked"].get<std::string>().substr(0, 2000);
    EXPECT_EQ(commands.calls, 4);
}

TEST(Window, AFrameOfAnotherOriginCannotCallCommands)
{
    FakeCommands commands;
    ShellHarness app({.commands = commands.handler()});
    app.wait_for_page();
    // A sandboxed frame has an origin of its own, and the bridge is not in it.
    // Even with the token (had it leaked), no call of it reaches the shell.
    auto outcome = app.eval(R"js(
        const answer = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data)));
        const frame = document.createElement('iframe');
        frame.sandbox = 'allow-scripts';
        frame.srcdoc = `<script>
            const report = (r) => parent.postMessage(r, '*');
            const bridge = typeof window.__FENMARLO__;
            let parentBridge = 'unreachable';
            try { parentBridge = typeof parent.__FENMARLO__; } catch (e) {}
            const post = async (token) => {
                try {
                    return { ok: await window.webkit.messageHandlers.fenmarlo
                        .postMessage(JSON.stringify({ token, cmd: 'echo', args: '{}' })) };
                } catch (e) {
                    return { err: e.constructor.name };
                }
            };
            (async () => report({ bridge, parentBridge, calls: [await post(''), await post('${token}')] }))();
        </script>`;
        document.body.appendChild(frame);
        return await answer;)js",
        {{"token", app.shell().page_token()}});
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value(),
        R"({"bridge":"undefined","parentBridge":"unreachable","calls":[{"err":"TypeError"},{"err":"TypeError"}]})");
    EXPECT_EQ(commands.calls, 0);
}

// The addresses that navigations of any view asked the window's policy about.
// An emission hook runs before the window's handler, which decides within the
// same emission: once an address is here, its navigation has been decided on.
class NavigationRequests {
public:
    NavigationRequests()
        : m_signal(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW))
        , m_hook(g_signal_add_emission_hook(m_signal, 0, &NavigationRequests::seen, this, nullptr))
    {
    }
    ~NavigationRequests() { g_signal_remove_emission_hook(m_signal, m_hook); }
    NavigationRequests(const NavigationRequests&) = delete;
    NavigationRequests& operator=(const NavigationRequests&) = delete;

    bool asked_about(const std::string& uri) const
    {
        return std::find(m_uris.begin(), m_uris.end(), uri) != m_uris.end();
    }

private:
    static gboolean seen(GSignalInvocationHint*, guint count, const GValue* values, gpointer data)
    {
        if (count < 3 || g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            return TRUE;
        auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
        auto* action = webkit_navigation_policy_decision_get_navigation_action(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri)
            static_cast<NavigationRequests*>(data)->m_uris.emplace_back(uri);
        return TRUE;
    }

    guint m_signal;
    gulong m_hook;
    std::vector<std::string> m_uris;
};

TEST(Window, NothingButTheApplicationsContentIsLoaded)
{
    ShellHarness app;
    app.wait_for_page();
    NavigationRequests navigations;
    // A frame of another place stays empty (a frame that tried and failed would
    // show an error page of that other origin); window.open gives nothing.
    auto opened = app.eval(R"js(
        const frame = document.createElement('iframe');
        frame.id = 'foreign-frame';
        frame.src = 'http://127.0.0.1:8765/';
        document.body.appendChild(frame);
        return [window.open('https://example.org/') === null, window.open('/index.html') === null];)js");
    EXPECT_EQ(opened.value(), "[true,true]");
    ASSERT_TRUE(app.wait_until([&] { return navigations.asked_about("http://127.0.0.1:8765/"); }));
    EXPECT_EQ(app.eval(R"js(
        try { return document.getElementById('foreign-frame').contentWindow.location.href; } catch (e) { return 'foreign'; })js")
                  .value(),
        "\"about:blank\"");
    // The main frame does not navigate away either.
    ASSERT_TRUE(app.eval("location.href = 'https://example.org/'; return true;").ok());
    ASSERT_TRUE(app.wait_until([&] { return navigations.asked_about("https://example.org/"); }));
    EXPECT_EQ(app.eval("return location.href;").value(), "\"fenmarlo://localhost/index.html\"");
    EXPECT_STREQ(webkit_web_view_get_uri(app.view()), "fenmarlo://localhost/index.html");
    EXPECT_TRUE(app.opened_urls().empty());
}

TEST(Window, LinksToOtherPlacesOpenInTheSystemBrowser)
{
    ShellHarness app;
    app.wait_for_page();
    struct Case {
        const char* href;
        const char* target;
        const char* modifiers; // MouseEvent init members
        bool opens;
    };
    const std::vector<Case> cases = {
        {"https://example.org/new-tab", "_blank", "{}", true},
        {"https://example.org/ctrl", "", "{ctrlKey: true}", true},
        {"http://example.org/shift", "", "{shiftKey: true}", true},
        {"mailto:someone@example.org", "_blank", "{}", true},
        {"tel:+123", "", "{ctrlKey: true}", true},
        {"https://example.org/plain", "", "{}", false},
        {"https://example.org/meta", "_blank", "{metaKey: true}", false},
        {"https://example.org/alt", "_blank", "{altKey: true}", false},
        {"https://example.org/middle", "_blank", "{button: 1}", false},
        {"ftp://example.org/file", "_blank", "{}", false},
        {"/index.html#same-origin", "_blank", "{}", false},
    };
    // After each click, a click on a link that opens: the page's calls are served
    // in order, so once that one is opened, the click before it has had its say.
    const std::string next = "https://example.org/next";
    for (const auto& c : cases) {
        auto before = app.opened_urls().size();
        auto clicked = app.eval(R"js(
            const click = (href, target, init) => {
                const link = document.createElement('a');
                link.href = href;
                link.target = target;
                link.textContent = 'link';
                document.body.appendChild(link);
                link.dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, init)));
                link.remove();
            };
            click(href, target, eval('(' + modifiers + ')'));
            click(next, '_blank', {});
            return true;)js",
            {{"href", c.href}, {"target", c.target}, {"modifiers", c.modifiers}, {"next", next}});
        ASSERT_TRUE(clicked.ok()) << clicked.error();
        ASSERT_TRUE(app.wait_until([&] {
            return app.opened_urls().size() > before && app.opened_urls().back() == next;
        })) << c.href;
        std::vector<std::string> opened(
            app.opened_urls().begin() + static_cast<std::ptrdiff_t>(before), app.opened_urls().end() - 1);
        EXPECT_EQ(opened, c.opens ? std::vector<std::string>{c.href} : std::vector<std::string>{}) << c.href;
        EXPECT_EQ(
            app.eval("return location.origin + location.pathname;").value(), "\"fenmarlo://localhost/index.html\"")
            << c.href;
    }
}

TEST(Window, ARealPointerClickOnALinkOpensIt)
{
    ShellHarness app;
    app.wait_for_page();
    auto box = app.eval(R"js(
        const link = document.createElement('a');
        link.href = 'https://example.org/clicked';
        link.target = '_blank';
        link.textContent = 'a link to click';
        link.style = 'position: fixed; left: 40px; top: 40px; padding: 10px; background: #fc0';
        document.body.appendChild(link);
        const r = link.getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2];)js");
    ASSERT_TRUE(box.ok()) << box.error();
    auto point = json_parse_text(box.value()).value();
    auto [x, y] = app.screen_point(point[0].get<double>(), point[1].get<double>());
    ASSERT_TRUE(app.xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}));
    ASSERT_TRUE(app.wait_until([&] { return !app.opened_urls().empty(); }));
    EXPECT_EQ(app.opened_urls().front(), "https://example.org/clicked");
}

TEST(Window, RealPointerAndKeyInputReachThePage)
{
    ShellHarness app;
    app.wait_for_page();
    ASSERT_TRUE(app.eval(R"js(
        const input = document.createElement('input');
        input.dataset.testid = 'harness-input';
        input.style = 'position: fixed; left: 300px; top: 200px; width: 200px; z-index: 1000';
        document.body.appendChild(input);
        window.__drag = [];
        const pad = document.createElement('div');
        pad.dataset.testid = 'harness-pad';
        pad.style = 'position: fixed; left: 300px; top: 300px; width: 200px; height: 100px; z-index: 1000; background: #ccc';
        for (const type of ['pointerdown', 'pointermove', 'pointerup'])
            pad.addEventListener(type, (e) => { if (e.buttons || type === 'pointerup') window.__drag.push(type); });
        document.body.appendChild(pad);
        return true;)js")
                    .ok());
    ASSERT_TRUE(app.click("[data-testid=harness-input]"));
    ASSERT_TRUE(app.type_text("flow one"));
    ASSERT_TRUE(app.key("BackSpace"));
    ASSERT_TRUE(app.wait_for_js("document.querySelector('[data-testid=harness-input]').value === 'flow on'"));

    auto pad = app.element_center("[data-testid=harness-pad]");
    ASSERT_TRUE(pad.has_value());
    ASSERT_TRUE(app.drag({pad->first - 50, pad->second}, {pad->first + 50, pad->second + 20}));
    ASSERT_TRUE(app.wait_for_js("window.__drag.at(-1) === 'pointerup'"));
    EXPECT_EQ(app.eval("return [window.__drag[0], window.__drag.includes('pointermove')];").value(),
        R"(["pointerdown",true])");
    EXPECT_FALSE(app.element_center("[data-testid=nothing-like-this]").has_value());
}

// GTK takes a press of the button pressed last, close to it and within the
// double-click time, for the second of a double-click. The harness waits that
// time out, so clicks at one place stay single clicks whatever the desktop sets.
TEST(Window, QuickClicksAtOnePlaceStaySingleClicks)
{
    ShellHarness app;
    app.wait_for_page();
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(app.main_window().gtk_window()));
    gint desktop_time = 0;
    g_object_get(settings, "gtk-double-click-time", &desktop_time, nullptr);
    ASSERT_TRUE(app.eval(R"js(
        window.__presses = [];
        window.__doubleClicks = [];
        for (const [id, left] of [['harness-target', 300], ['harness-other-target', 600]]) {
            const target = document.createElement('div');
            target.dataset.testid = id;
            target.style = `position: fixed; left: ${left}px; top: 200px; width: 100px; height: 60px; z-index: 1000; background: #ccc`;
            target.addEventListener('mousedown', (e) => window.__presses.push([id, e.detail]));
            target.addEventListener('dblclick', () => window.__doubleClicks.push(id));
            document.body.appendChild(target);
        }
        return true;)js")
                    .ok());

    // Far longer than two clicks take on a loaded machine, and short enough to
    // wait out once.
    auto target = app.element_center("[data-testid=harness-target]");
    ASSERT_TRUE(target.has_value());
    g_object_set(settings, "gtk-double-click-time", 5000, nullptr);
    ASSERT_TRUE(app.click_at(*target));
    // A little aside: a pointer already in place does not move, and a move that
    // waits for it to arrive would wait on.
    ASSERT_TRUE(app.click_at({target->first + 2, target->second + 1}));
    ASSERT_TRUE(app.wait_for_js("window.__presses.length === 2"));

    // What the page sees of a real double-click, elsewhere: a press far from the
    // last one starts afresh, and no machine is slow enough to miss this time.
    g_object_set(settings, "gtk-double-click-time", 600000, nullptr);
    auto other = app.element_center("[data-testid=harness-other-target]");
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(app.xdotool({"mousemove", "--sync", std::to_string(other->first), std::to_string(other->second),
        "click", "--repeat", "2", "1"}));
    ASSERT_TRUE(app.wait_for_js("window.__doubleClicks.length === 1"));
    EXPECT_EQ(app.eval("return [window.__presses, window.__doubleClicks];").value(),
        R"([[["harness-target",1],["harness-target",1],["harness-other-target",1],["harness-other-target",2]],)"
        R"(["harness-other-target"]])");
    g_object_set(settings, "gtk-double-click-time", desktop_time, nullptr);
}

TEST(Window, PageCallsWaitWhileTheSetupDialogIsOpen)
{
    FakeCommands commands;
    std::optional<bool> answered_ok;
    HarnessOptions options{.commands = commands.handler(),
        .store = nullptr,
        .store_init = [&](AppHandlePtr app) { answered_ok = app->ask_ok_cancel("Reset Store", "Reset it?"); },
        .runtime = nullptr,
        .wait_for_setup = false};
    ShellHarness app(std::move(options));

    // Everything below runs inside the dialog's nested loop until the dialog is
    // answered; a call made from the page meanwhile must wait for it.
    std::optional<Result<std::string>> answer;
    int calls_while_open = -1;
    bool sent = false;
    app.every_tick([&] {
        if (!sent && app.open_dialog() && app.shell().window("main") && !webkit_web_view_is_loading(app.view())) {
            sent = true;
            app.eval_async("return await window.__FENMARLO__.invoke('echo', '{\"x\":1}');", {},
                [&](Result<std::string> r) { answer = std::move(r); });
        }
        if (!sent || app.shell().queued_calls() == 0)
            return true;
        calls_while_open = commands.calls;
        EXPECT_FALSE(answer.has_value());
        EXPECT_FALSE(app.shell().setup_done());
        app.answer_dialogs(GTK_RESPONSE_OK);
        return false;
    });
    ASSERT_TRUE(app.wait_until([&] { return answer.has_value(); }));
    EXPECT_EQ(calls_while_open, 0);
    EXPECT_EQ(answered_ok, true);
    ASSERT_EQ(app.dialogs_seen().size(), 1u);
    EXPECT_EQ(app.dialogs_seen()[0].title, "Reset Store");
    EXPECT_EQ(app.dialogs_seen()[0].message, "Reset it?");
    EXPECT_EQ(answer->value(), "\"{\\\"x\\\":1}\"");
    EXPECT_EQ(commands.calls, 1);
}

TEST(Window, AnExitRequestedDuringSetupEndsTheApplicationOnceItReturns)
{
    FakeCommands commands;
    auto store = std::make_shared<MemoryStoreService>();
    ShellHarness app({.commands = commands.handler(),
        .store = store,
        .store_init =
            [&](AppHandlePtr handle) {
                handle->request_exit(0);
                handle->request_exit(1);
            },
        .runtime = nullptr,
        .wait_for_setup = true});
    ASSERT_TRUE(app.wait_until([&] { return app.exit_status().has_value(); }));
    EXPECT_EQ(app.exit_status(), 0);
    app.shell().finish();
    EXPECT_EQ(store->saves, 1);
}

TEST(Window, ClosingTheWindowEndsTheApplicationAndSavesTheStore)
{
    auto store = std::make_shared<MemoryStoreService>();
    ShellHarness app({.commands = {}, .store = store});
    app.wait_for_page();
    EXPECT_FALSE(app.exit_status().has_value());
    app.close_window();
    ASSERT_TRUE(app.wait_until([&] { return app.exit_status().has_value(); }));
    EXPECT_EQ(app.exit_status(), 0);
    app.shell().finish();
    EXPECT_EQ(store->saves, 1);
}

} // namespace
} // namespace fenmarlo::testing
