/*
 * Drives one OAuth servlet from many threads and checks the totals once they have joined. One test
 * runs whole flows of registering, approving and exchanging a code, one registers clients on a
 * full registry while others are approved, and one races threads for a single transaction and then
 * for the single code it gave. Where the race itself matters, a barrier releases the threads
 * together. Results go into per-thread slots or atomics, so the tests need no lock of their own.
 */
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oauth/OAuthTestSupport.h"

namespace tarnwell::oauth {
namespace {

using namespace oauth::testing;

class OAuthConcurrencyTest : public ServletFixture {};

TEST_F(OAuthConcurrencyTest, WholeFlowsOnManyThreads) {
    // Called before the threads start because the workers use servlet_ directly, so it has to be
    // set by then.
    servlet();
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 5;
    // One list per thread: each worker appends only to its own, and the lists are read after the
    // joins.
    std::vector<std::string> tokens[THREADS];
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([this, t, &tokens] {
            for (int i = 0; i < ROUNDS; ++i) {
                const std::string id = registerClient();
                const std::string code = approvedCode(id);
                auto answer = token(tokenParams(id, code));
                // A failed ASSERT returns from the lambda only, so it ends this thread's rounds
                // while the other threads go on.
                ASSERT_EQ(answer.status, 200) << answer.body;
                const std::string issued = json(answer)["access_token"];
                EXPECT_TRUE(servlet_->acceptsAccessToken(issued));
                tokens[t].push_back(issued);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (const auto& list : tokens) {
        for (const auto& issued : list) {
            EXPECT_TRUE(servlet().acceptsAccessToken(issued));
        }
    }
    // A newly made servlet must count 8 * 5 = 40 clients, so no registration was lost when several
    // were stored at once.
    EXPECT_EQ(make()->clientCount(), static_cast<std::size_t>(THREADS * ROUNDS));
}

// On a full registry registrations make room while others approve clients: none is refused, the
// file holds what memory holds, and no approved client is dropped.
TEST_F(OAuthConcurrencyTest, RegistrationsOnAFullRegistryNeverDropApprovedClients) {
    // The client file has to be written before the servlet is first used, so that it starts with
    // the full registry.
    writeClients(flood(true).dump());
    servlet();
    const std::size_t full = servlet().clientCount();
    constexpr int REGISTERING = 4;
    constexpr int APPROVING = 2;
    constexpr int ROUNDS = 4;
    std::vector<std::string> approved[APPROVING];
    // All 4 + 2 = 6 threads must arrive before one may go on; a count above the number of threads
    // would hang the test.
    std::barrier start(REGISTERING + APPROVING);
    std::vector<std::thread> threads;
    for (int t = 0; t < REGISTERING; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < ROUNDS; ++i) {
                registerClient(LARGE);
            }
        });
    }
    for (int t = 0; t < APPROVING; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < ROUNDS; ++i) {
                const std::string id = registerClient(LARGE);
                if (!approvedCode(id).empty()) {
                    approved[t].push_back(id);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // An approval lengthens its record, so a later registration may drop two to make room.
    const std::size_t after = servlet().clientCount();
    EXPECT_LE(after, full);
    // At most 2 * 4 = 8 approvals take place, so fewer than 8 records may be lost in total. The
    // subtraction is unsigned and needs a full registry of at least 8 clients.
    EXPECT_GT(after, full - APPROVING * ROUNDS);
    // Replaces the servlet by one built from what was stored, so the checks below cover the file
    // as well as memory.
    servlet_ = make();
    EXPECT_EQ(servlet().clientCount(), after);
    for (const auto& list : approved) {
        for (const auto& id : list) {
            EXPECT_TRUE(registered(id)) << id;
        }
    }
}

TEST_F(OAuthConcurrencyTest, OneTransactionGivesOneCodeAndOneCodeOneToken) {
    const std::string id = registerClient();
    constexpr int THREADS = 8;
    for (int round = 0; round < 10; ++round) {
        const std::string transaction = transactionOf(authorize(authorizeParams(id)));
        std::atomic<int> codes{0};
        std::atomic<int> refused{0};
        std::vector<std::string> issued(THREADS);
        std::barrier start(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                auto answer =
                    callback(transaction, {{"password", PASSWORD}, {"decision", "allow"}});
                if (answer.status == 302) {
                    ++codes;
                    // Each thread writes only the slot of its own index, and losers leave theirs
                    // empty, which is how the winning code is found below.
                    issued[t] = location(answer).params["code"];
                } else {
                    ++refused;
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        EXPECT_EQ(codes.load(), 1);
        EXPECT_EQ(refused.load(), THREADS - 1);
        std::string code;
        for (const auto& c : issued) {
            if (!c.empty())
                code = c;
        }
        std::atomic<int> tokens{0};
        // The joined threads must be gone before the vector is filled again, or the second join
        // loop would join them twice and throw.
        threads.clear();
        std::barrier exchange(THREADS);
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&] {
                exchange.arrive_and_wait();
                if (token(tokenParams(id, code)).status == 200) {
                    ++tokens;
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        EXPECT_EQ(tokens.load(), 1);
    }
}

}  // namespace
}  // namespace tarnwell::oauth
