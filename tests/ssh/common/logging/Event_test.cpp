/*
 * Checks how events are described, named, logged and delivered, using the shared event service, a
 * fake connection and a recording log context. An event fired through the service is logged first
 * if DEBUG is on, then goes to the listeners of the connection in its CONNECTION attribute, then
 * to the global ones. The service outlives each test, so the fixture installs its recorder before
 * a test and takes the recorder and the global listeners away after it. Delivery rules of a single
 * listener list are tested on the list itself.
 */
#include "ssh/common/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ssh/common/DefaultLoggerContext.h"
#include "ssh/common/EventCodes.h"
#include "ssh/common/EventServiceImplementation.h"
#include "ssh/common/Log.h"
#include "ssh/common/Properties.h"

namespace tarnwell::ssh {
namespace {

// A connection whose listeners get its events one at a time.
class FakeConnection : public SshConnection {
  public:
    // Serial delivery is the connection's part of the work: the four-thread test below counts
    // overlapping calls and relies on this line to have none.
    void fireEvent(const Event& event) override { listeners.deliverSerially(event); }
    std::string getUUID() const override { return "conn-1"; }
    EventListenerList listeners;
};

// Records log lines of the calling thread.
class Recorder : public AbstractLoggingContext {
  public:
    using AbstractLoggingContext::AbstractLoggingContext;
    // Closing, raw dumps and newlines leave no trace, so the tests can compare the whole of lines
    // with what log() was given.
    void close() override {}
    void log(LogLevel level, std::string_view message, const std::exception* failure,
             std::span<const std::string> args) override {
        std::lock_guard lock(mutex);
        // A failure is appended after a bar, as in "WARN Caught exception from event listener |
        // listener broke".
        lines.push_back(std::string(logLevelName(level)) + " " +
                        DefaultLoggerContext::formatMessage(message, args) +
                        (failure ? std::string(" | ") + failure->what() : ""));
    }
    void raw(LogLevel, std::string_view) override {}
    void newline() override {}
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Counts how often its text form is built.
struct Counted {
    // Points at a counter owned by the test, so the count arrives there whichever copy of the
    // value is rendered, and toString() can stay const.
    std::atomic<int>* count;
    std::string toString() const {
        ++*count;
        return "counted";
    }
};

class Events : public ::testing::Test {
  protected:
    void SetUp() override {
        Properties::set("tarnwell.log.nothread", "true");
        // The recorder can't be copied because of its mutex, so the log refers to this member;
        // TearDown clears the context before the fixture is destroyed.
        Log::setupCurrentContext(recorder_);
    }
    void TearDown() override {
        Log::clearCurrentContext();
        // The listeners capture locals of a finished test by reference. Left in the shared
        // service, they would run on dead variables when a later test fires.
        for (const auto& l : added_) {
            service().removeListener(l);
        }
    }
    static EventServiceImplementation& service() {
        return EventServiceImplementation::getInstance();
    }
    // Global listeners should be added through here, since only those noted in added_ are removed
    // at the end.
    EventListenerPtr addGlobal(std::function<void(const Event&)> f) {
        auto listener = makeEventListener(std::move(f));
        service().addListener(listener);
        added_.push_back(listener);
        return listener;
    }
    Recorder recorder_{LogLevel::DEBUG};
    std::vector<EventListenerPtr> added_;
};

TEST_F(Events, AttributesAndText) {
    Event event("source", EventCodes::EVENT_SFTP_FILE_OPENED, true);
    event.addAttribute("FILE_NAME", "/tmp/a");
    EXPECT_EQ(event.logAttributes(), "FILE_NAME=/tmp/a");
    // Adding a name again replaces its value. The text is ordered by name and not by insertion, so
    // A comes out before FILE_NAME, and an empty EventValue prints as null.
    event.addAttribute("FILE_NAME", std::string_view("/tmp/b"));
    event.addAttribute("A", 5).addAttribute("Z", EventValue());
    EXPECT_EQ(event.logAttributes(), "A=5 FILE_NAME=/tmp/b Z=null");
    EXPECT_EQ(event.getAttributeText("FILE_NAME"), "/tmp/b");
    ASSERT_NE(event.getAttributeAs<int>("A"), nullptr);
    EXPECT_EQ(*event.getAttributeAs<int>("A"), 5);
    EXPECT_EQ(event.getAttribute("missing"), nullptr);
    EXPECT_EQ(Event("s", 1, false).logAttributes(), "");
    // A key blob is logged by its size, never as raw bytes.
    Event blob("s", 1, true);
    // The length is passed because the data starts with zero bytes: 4 bytes holding the number 11,
    // then the 11 characters of ssh-ed25519, make 15. Without it the string would end at the first
    // zero.
    blob.addAttribute("HOST_KEY", std::string("\0\0\0\x0bssh-ed25519", 15));
    EXPECT_EQ(blob.logAttributes(), "HOST_KEY=<15 bytes>");
    EXPECT_EQ(event.toString(), "tarnwell::ssh::Event[source=source]");
    EXPECT_EQ(event.getId(), static_cast<int32_t>(0x00FF0026));
    EXPECT_TRUE(event.getState());
}

TEST_F(Events, NamesOfIds) {
    EXPECT_EQ(EventCodes::ALL.size(), 67u);
    struct Case {
        // Unsigned, because ids such as 0xFF000001 don't fit a positive int32_t and would be a
        // narrowing error in the braces; the cast happens at the call.
        uint32_t id;
        const char* name;
    };
    const std::vector<Case> cases = {
        {0xFF000001, "EVENT_CONNECTED"},
        {0xFF00000A, "EVENT_NEGOTIATED_PROTOCOL"},
        {0xFF000005, "EVENT_KEY_EXCHANGE_INIT"},
        {0xFF000006, "EVENT_KEY_EXCHANGE_FAILURE"},
        {0xFF000007, "EVENT_KEY_EXCHANGE_COMPLETE"},
        {0xFF000008, "EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT"},
        {0xFF000012, "EVENT_AUTHENTICATION_METHODS_RECEIVED"},
        {0xFF0000FE, "EVENT_RECEIVED_DISCONNECT"},
        {0xFF0000FF, "EVENT_DISCONNECTED"},
        {0x00FF0016, "EVENT_FORWARDING_LOCAL_STARTED"},
        {0x00FF0018, "EVENT_FORWARDING_LOCAL_STOPPED"},
        {0x00FF0026, "EVENT_SFTP_FILE_OPENED"},
        {0x00FF0025, "EVENT_SFTP_FILE_CLOSED"},
        {0xFF000053, "EVENT_SFTP_DIRECTORY_DELETED"},
        {0xFF000054, "EVENT_SFTP_FILE_RENAMED"},
        {0xFF000055, "EVENT_SFTP_FILE_DELETED"},
        {0x1234, "1234"},
        {0x0, "0"},
        {0xFFFFFFFF, "ffffffff"},
    };
    // An id without a name comes back as lower-case hex without padding, and the sign plays no
    // part: 0xFFFFFFFF gives ffffffff, not -1. The second call must give the same answer as the
    // first.
    for (const auto& c : cases) {
        EXPECT_EQ(service().getEventName(static_cast<int32_t>(c.id)), c.name) << c.id;
        EXPECT_EQ(service().getEventName(static_cast<int32_t>(c.id)), c.name) << "cached";
    }
}

TEST_F(Events, FiringLogsAtDebugAndReachesConnectionThenGlobalListeners) {
    auto connection = std::make_shared<FakeConnection>();
    std::vector<std::string> order;
    connection->listeners.add(makeEventListener([&](const Event&) { order.push_back("conn"); }));
    addGlobal([&](const Event&) { order.push_back("global"); });
    Event event(connection, EventCodes::EVENT_CONNECTED, true);
    // This attribute is what leads to the connection's listeners; other tests here reach them with
    // a plain string as source. In the log line it appears as the connection's UUID.
    event.addAttribute("CONNECTION", connection);
    service().fireEvent(event);
    EXPECT_EQ(order, (std::vector<std::string>{"conn", "global"}));
    ASSERT_EQ(recorder_.lines.size(), 1u);
    EXPECT_EQ(recorder_.lines[0], "DEBUG Firing EVENT_CONNECTED success=true CONNECTION=conn-1");
}

TEST_F(Events, WithoutAConnectionOnlyGlobalListenersAreCalled) {
    auto connection = std::make_shared<FakeConnection>();
    int connectionCalls = 0;
    int globalCalls = 0;
    connection->listeners.add(makeEventListener([&](const Event&) { ++connectionCalls; }));
    addGlobal([&](const Event&) { ++globalCalls; });
    service().fireEvent(Event("src", 0x1234, true));
    Event wrongKind("src", EventCodes::EVENT_DISCONNECTED, true);
    // A CONNECTION value of another type counts as no connection: nothing is thrown and the global
    // listener still gets the event, the second of its two calls.
    wrongKind.addAttribute("CONNECTION", std::string("not a connection"));
    service().fireEvent(wrongKind);
    EXPECT_EQ(connectionCalls, 0);
    EXPECT_EQ(globalCalls, 2);
    EXPECT_EQ(recorder_.lines[0], "DEBUG Firing 1234 success=true ");
}

TEST_F(Events, FailingListenerIsLoggedOnceAndTheNextStillRuns) {
    int after = 0;
    addGlobal([](const Event&) { throw std::runtime_error("listener broke"); });
    addGlobal([&](const Event&) { ++after; });
    recorder_.lines.clear();
    Log::clearCurrentContext();
    // At WARN the "Firing" line is filtered out, so the comparison below shows that the failure
    // gave exactly one line.
    Recorder warnOnly(LogLevel::WARN);
    Log::setupCurrentContext(warnOnly);
    service().fireEvent(Event("src", EventCodes::EVENT_CONNECTED, true));
    EXPECT_EQ(after, 1);
    EXPECT_EQ(
        warnOnly.lines,
        (std::vector<std::string>{"WARN Caught exception from event listener | listener broke"}));
}

TEST_F(Events, WithDebugOffNoAttributeTextIsBuilt) {
    Log::clearCurrentContext();
    Recorder quiet(LogLevel::INFO);
    Log::setupCurrentContext(quiet);
    std::atomic<int> built{0};
    Event event("src", EventCodes::EVENT_CONNECTED, true);
    // Counted would betray any rendering of the attributes, so the level has to be tested before
    // the text is built.
    event.addAttribute("X", Counted{&built});
    service().fireEvent(event);
    EXPECT_EQ(built.load(), 0);
    EXPECT_TRUE(quiet.lines.empty());
}

TEST_F(Events, ListenersAddedOrRemovedDuringDeliveryApplyFromTheNextEvent) {
    EventListenerList list;
    std::vector<std::string> calls;
    // Declared ahead of first, whose lambda captures it by reference, and filled in before
    // anything is delivered.
    EventListenerPtr second;
    EventListenerPtr late = makeEventListener([&](const Event&) { calls.push_back("late"); });
    auto first = makeEventListener([&](const Event&) {
        calls.push_back("first");
        list.remove(second);
        list.add(late);
    });
    second = makeEventListener([&](const Event&) { calls.push_back("second"); });
    list.add(first);
    list.add(second);
    const Event event("src", 1, true);
    // The round works on the listeners present at its start: second still runs though first has
    // just removed it, and late waits. Afterwards the list holds first and late.
    list.deliver(event);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    calls.clear();
    list.remove(first);
    list.deliver(event);
    EXPECT_EQ(calls, (std::vector<std::string>{"late"}));
    // Removing a listener that is already gone reports false.
    EXPECT_FALSE(list.remove(second));
}

TEST_F(Events, AListenerMayFireAnotherEventOfTheSameConnection) {
    auto connection = std::make_shared<FakeConnection>();
    int nested = 0;
    // Event 1 fires event 2 from inside its own delivery, and event 2 only counts, so the nesting
    // ends there. A delivery lock that its own thread can't take again would hang here. Capturing
    // connection by reference keeps it from owning itself through its listener.
    connection->listeners.add(makeEventListener([&](const Event& e) {
        if (e.getId() == 1) {
            Event inner("src", 2, true);
            inner.addAttribute("CONNECTION", connection);
            service().fireEvent(inner);
        } else {
            ++nested;
        }
    }));
    Event outer("src", 1, true);
    outer.addAttribute("CONNECTION", connection);
    service().fireEvent(outer);
    EXPECT_EQ(nested, 1);
}

TEST_F(Events, AConnectionsEventsReachItsListenersOneAtATime) {
    Log::clearCurrentContext();
    auto connection = std::make_shared<FakeConnection>();
    std::atomic<int> inFlight{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> delivered{0};
    connection->listeners.add(makeEventListener([&](const Event&) {
        // fetch_add returns the value before the addition, so anything but 0 means another thread
        // is inside the listener. The yield below gives such a thread its chance.
        if (inFlight.fetch_add(1) != 0) {
            ++overlaps;
        }
        std::this_thread::yield();
        inFlight.fetch_sub(1);
        ++delivered;
    }));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                Event event("src", EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, true);
                event.addAttribute("CONNECTION", connection);
                service().fireEvent(event);
            }
        });
    }
    // Listeners come and go on the global list meanwhile.
    for (int i = 0; i < 200; ++i) {
        // Each listener is removed in the round that added it, so TearDown has nothing to clean up
        // for them.
        auto l = makeEventListener([](const Event&) {});
        service().addListener(l);
        service().removeListener(l);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Four threads firing 200 events each make 800: none may be lost or doubled while the global
    // list changes.
    EXPECT_EQ(delivered.load(), 800);
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace tarnwell::ssh
