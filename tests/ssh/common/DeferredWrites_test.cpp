#include "ssh/common/DeferredWrites.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnwell::ssh {
namespace {

// Records how each collected write was done, in order ("w<name>" written here, "f<name>"
// flagged for the selector).
struct RecordingWriter : deferred_writes::Writer {
    RecordingWriter(std::vector<std::string>& log, std::string name)
        : log(log), name(std::move(name)) {}
    void writeFromCaller() noexcept override {
        log.push_back("w" + name);
        if (onWrite) {
            onWrite();
        }
    }
    void flagWrite() noexcept override { log.push_back("f" + name); }
    std::vector<std::string>& log;
    std::string name;
    std::function<void()> onWrite;
};

// How a sender's collected writes end, for every way a send can end: written here once the
// locks are gone, handed to the selector before a wait or by a throw, never written by a send
// nested in another one (the outer send still holds its locks, and the inner send waits for its
// data, so it must not be left collected).
TEST(DeferredWrites, EachCollectedWriteIsDoneOnceAndOnlyWhereNoLockIsHeld) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<RecordingWriter>& a,
                           const std::shared_ptr<RecordingWriter>& b)>
            run;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"posts for two sockets, each once, then the send writes",
         [](auto& a, auto& b) {
             deferred_writes::Scope scope;
             EXPECT_TRUE(deferred_writes::defer(a));
             EXPECT_TRUE(deferred_writes::defer(b));
             EXPECT_TRUE(deferred_writes::defer(a));
             scope.write();
         },
         {"wa", "wb"}},
        {"a wait for window space hands the posts so far to the selector",
         [](auto& a, auto& b) {
             deferred_writes::Scope scope;
             deferred_writes::defer(a);
             deferred_writes::flush();
             deferred_writes::defer(b);
             scope.write();
         },
         {"fa", "wb"}},
        {"a send that throws leaves its posts to the selector",
         [](auto& a, auto&) {
             try {
                 deferred_writes::Scope scope;
                 deferred_writes::defer(a);
                 throw std::runtime_error("closed");
             } catch (const std::runtime_error&) {
             }
         },
         {"fa"}},
        {"a send nested in another one flags, the outer one writes what follows",
         [](auto& a, auto& b) {
             deferred_writes::Scope outer;
             deferred_writes::defer(a);
             {
                 deferred_writes::Scope inner;
                 deferred_writes::defer(b);
                 inner.write();
             }
             deferred_writes::defer(a);
             outer.write();
         },
         {"fa", "fb", "wa"}},
        {"outside a send nothing is collected",
         [](auto& a, auto&) { EXPECT_FALSE(deferred_writes::defer(a)); }, {}},
        {"a post made by the write itself is not collected again",
         [](auto& a, auto& b) {
             a->onWrite = [&] { EXPECT_FALSE(deferred_writes::defer(b)); };
             deferred_writes::Scope scope;
             deferred_writes::defer(a);
             scope.write();
             EXPECT_TRUE(deferred_writes::defer(b));
         },
         {"wa", "fb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        auto a = std::make_shared<RecordingWriter>(log, "a");
        auto b = std::make_shared<RecordingWriter>(log, "b");
        c.run(a, b);
        EXPECT_EQ(log, c.expected);
        // Nothing stays collected on this thread for the next send.
        EXPECT_FALSE(deferred_writes::defer(a));
    }
}

}  // namespace
}  // namespace tarnwell::ssh
