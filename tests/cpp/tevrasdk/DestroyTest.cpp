// tvk_destroyStore while destruction is already under way: a second destroy
// from another thread, destroys from inside completions, and both at once.
// Each destroy checks the contract as it returns. One made outside the
// store's completions: every completion has returned, and none starts later.
// One made inside a completion: every completion has returned save those
// that are themselves destroying the store, and no other starts later.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TvkTestUtil.h"

namespace tvktest {
namespace {

using namespace std::chrono_literals;

// Ends the test program when a test deadlocks, rather than hang the run.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mu_);
              if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
                  std::fprintf(stderr, "deadlock: the test did not end within %lld s\n",
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

class Scenario;

// One asynchronous call (an exists of the root) and what its completion does.
struct Call {
    Scenario *scenario = nullptr;
    // The completion destroys the store, itself or through a call it runs:
    // a destroy made inside a completion need not wait for such ones.
    bool destroys = false;
    std::function<void()> body;
    int code = -1;
    TvkOperationCall_t handle = nullptr;
};

void Complete(TvkHandleCtx_t ctx, bool, void *userdata);

// One store, its calls and the tallies of the contract. The calls outlive
// the store: ~Scenario destroys it first, which finishes them all, unless a
// completion has freed it (the test then waits for that completion).
class Scenario {
public:
    explicit Scenario(int threads) {
        TvkOptions_t opts = tvk_createOptions();
        tvk_setOption(opts, "tvk.async.threads", std::to_string(threads).c_str());
        store_ = tvk_createStore(opts, UniqueMemUri("destroy").c_str());
        tvk_freeOptions(opts);
        Ctx init(store_);
        EXPECT_TRUE(tvk_init(init, "tester")) << init.msg();
    }
    ~Scenario() {
        if (!freedInside_) {
            tvk_destroyStore(store_);
            tvk_freeStore(store_);
        }
        for (auto &c : calls_) {
            tvk_freeOperationCall(c.handle);
        }
    }

    TvkStore_t store() const { return store_; }

    Call &Add(bool destroys, std::function<void()> body) {
        calls_.emplace_back();
        Call &c = calls_.back();
        c.scenario = this;
        c.destroys = destroys;
        c.body = std::move(body);
        return c;
    }

    // Submits `c`; false when the store refused it.
    bool Submit(Call &c) {
        TvkOptions_t opts = tvk_createOptions();
        tvk_setBoolCallback(opts, Complete);
        tvk_setCallbackContext(opts, &c);
        Ctx ctx(store());
        c.handle = tvk_existsAsync(ctx, "/", opts);
        tvk_freeOptions(opts);
        if (c.handle == nullptr) {
            return false;
        }
        ++accepted_;
        return true;
    }

    // A destroy made from inside a completion; `free` frees the handle too.
    void DestroyInside(bool free = false) {
        if (free) {
            freedInside_ = true;
            tvk_freeStore(store_);
        } else {
            tvk_destroyStore(store_);
        }
        insideReturned_ = true;
        insideReturnedSignal_.Set();
        if (plainRunning_.load() != 0) {
            ++earlyInside_;
        }
    }

    // A destroy made from a thread that runs none of the store's completions.
    void DestroyOutside() {
        outsideCalling_.Set();
        tvk_destroyStore(store_);
        outsideReturned_ = true;
        if (running_.load() != 0) {
            ++earlyOutside_;
        }
        outsideReturnedSignal_.Set();
    }

    // Within `limit`, some destroy made inside a completion has returned.
    bool InsideReturnedWithin(std::chrono::milliseconds limit) {
        return insideReturnedSignal_.WaitFor(limit);
    }

    // Waits until a destroy from outside is about to be made, then says
    // whether one has returned within `limit`.
    bool OutsideReturnedWithin(std::chrono::milliseconds limit) {
        outsideCalling_.Wait();
        return outsideReturnedSignal_.WaitFor(limit);
    }

    void ExpectContractHeld() {
        EXPECT_EQ(earlyOutside_.load(), 0)
            << "a destroy from outside returned while completions still ran";
        EXPECT_EQ(earlyInside_.load(), 0) << "a destroy from inside a completion returned while "
                                             "completions that do not destroy still ran";
        EXPECT_EQ(late_.load(), 0) << "a completion started after a destroy returned";
        EXPECT_EQ(finished_.load(), accepted_.load());
    }

private:
    friend void Complete(TvkHandleCtx_t, bool, void *);

    // Runs one completion and keeps the tallies.
    void Run(Call &c) {
        if (outsideReturned_ || (!c.destroys && insideReturned_)) {
            ++late_;
        }
        ++running_;
        if (!c.destroys) {
            ++plainRunning_;
        }
        if (c.body) {
            c.body();
        }
        if (!c.destroys) {
            --plainRunning_;
        }
        ++finished_;
        --running_;
    }

    std::deque<Call> calls_;  // stable addresses: completions point at them
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    std::atomic<int> running_{0};
    std::atomic<int> plainRunning_{0};  // completions that do not destroy, running now
    std::atomic<bool> outsideReturned_{false};
    std::atomic<bool> insideReturned_{false};
    Signal insideReturnedSignal_;
    Signal outsideCalling_;
    Signal outsideReturnedSignal_;
    std::atomic<int> earlyOutside_{0};
    std::atomic<int> earlyInside_{0};
    std::atomic<int> late_{0};
    TvkStore_t store_ = nullptr;
    std::atomic<bool> freedInside_{false};
};

void Complete(TvkHandleCtx_t ctx, bool, void *userdata) {
    auto *c = static_cast<Call *>(userdata);
    c->code = tvk_getHandleCtxErrorCode(ctx);
    tvk_freeHandleCtx(ctx);
    c->scenario->Run(*c);
}

constexpr auto kDeadlockLimit = 120s;  // generous for ThreadSanitizer

// Submits `held` calls that each hold a worker until `go` is set, and
// returns once all of them hold theirs; calls submitted next stay queued.
void HoldWorkers(Scenario &sc, const std::vector<Call *> &held, const std::shared_ptr<Signal> &go) {
    std::vector<std::shared_ptr<Signal>> entered;
    for (Call *c : held) {
        entered.push_back(std::make_shared<Signal>());
        c->body = [in = entered.back(), go, body = std::move(c->body)] {
            in->Set();
            go->Wait();
            if (body) {
                body();
            }
        };
        ASSERT_TRUE(sc.Submit(*c));
    }
    for (auto &in : entered) {
        in->Wait();
    }
}

// Submits a call whose completion holds its worker until `release` is set,
// and returns once it holds it: the calls submitted next stay queued on a
// one-thread store.
Call &OccupyWorker(Scenario &sc, std::shared_ptr<Signal> release) {
    Call &c = sc.Add(false, nullptr);
    HoldWorkers(sc, {&c}, release);
    return c;
}

TEST(Destroy, ASecondDestroyWaitsForTheCallsTheFirstIsCancelling) {
    Watchdog watchdog(kDeadlockLimit);
    Scenario sc(1);
    auto gate = std::make_shared<Signal>();
    OccupyWorker(sc, gate);  // so that a does not run before b is queued
    Call &a = sc.Add(true, [&] { sc.DestroyInside(); });
    Signal bStarted;
    Call &b = sc.Add(false, [&] {
        bStarted.Set();
        // Time for a second destroy that does not wait for this completion
        // to show it; one that does never returns within it.
        sc.OutsideReturnedWithin(200ms);
    });
    ASSERT_TRUE(sc.Submit(a));
    ASSERT_TRUE(sc.Submit(b));
    gate->Set();
    bStarted.Wait();  // a's destroy is cancelling b, on a's thread
    sc.DestroyOutside();
    sc.ExpectContractHeld();
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(b.code, TVK_ECANCELED);
}

TEST(Destroy, TwoThreadsDestroyingAtOnceBothWaitForEveryCall) {
    Watchdog watchdog(kDeadlockLimit);
    for (int iteration = 0; iteration < 20; ++iteration) {
        SCOPED_TRACE(iteration);
        Scenario sc(1);
        auto firstCancelling = std::make_shared<Signal>();
        Signal secondMoved;
        // The worker stays busy until the first destroy is cancelling, so
        // that both later calls are still queued when it begins.
        Call &running = OccupyWorker(sc, firstCancelling);
        // Cancelled by the first destroy, on its thread; it holds that
        // thread until the second destroy has either cancelled the other
        // call or returned.
        Call &held = sc.Add(false, [&] {
            firstCancelling->Set();
            secondMoved.Wait();
        });
        Call &queued = sc.Add(false, [&] { secondMoved.Set(); });
        ASSERT_TRUE(sc.Submit(held));
        ASSERT_TRUE(sc.Submit(queued));
        std::thread first([&] { sc.DestroyOutside(); });
        firstCancelling->Wait();
        std::thread second([&] {
            sc.DestroyOutside();
            secondMoved.Set();
        });
        first.join();
        second.join();
        sc.ExpectContractHeld();
        EXPECT_EQ(running.code, 0);
        EXPECT_EQ(held.code, TVK_ECANCELED);
        EXPECT_EQ(queued.code, TVK_ECANCELED);
    }
}

TEST(Destroy, ADestroyInsideACompletionWaitsForTheCallsAnOutsideOneIsCancelling) {
    Watchdog watchdog(kDeadlockLimit);
    Scenario sc(1);
    Signal destroyerEntered, cancelledStarted, destroyerCalling;
    Call &destroyer = sc.Add(true, [&] {
        destroyerEntered.Set();
        cancelledStarted.Wait();  // the outside destroy has begun
        destroyerCalling.Set();
        sc.DestroyInside();
    });
    Call &cancelled = sc.Add(false, [&] {
        cancelledStarted.Set();
        destroyerCalling.Wait();
        // Time for a destroy that does not wait for this completion to
        // show it; one that does never returns within it.
        sc.InsideReturnedWithin(100ms);
    });
    ASSERT_TRUE(sc.Submit(destroyer));
    destroyerEntered.Wait();
    ASSERT_TRUE(sc.Submit(cancelled));
    sc.DestroyOutside();
    sc.ExpectContractHeld();
    EXPECT_EQ(destroyer.code, 0);
    EXPECT_EQ(cancelled.code, TVK_ECANCELED);
}

// The handle freed by a completion: its destroy is one from inside, and the
// store's state goes with its last reference, on whichever thread drops it.
TEST(Destroy, ACompletionMayFreeItsOwnStore) {
    Watchdog watchdog(kDeadlockLimit);
    for (bool contextOutlives : {false, true}) {
        SCOPED_TRACE(contextOutlives ? "a context outlives the handle" : "no context outlives it");
        Scenario sc(1);
        auto gate = std::make_shared<Signal>();
        OccupyWorker(sc, gate);
        auto kept = std::make_unique<Ctx>(contextOutlives ? sc.store() : nullptr);
        Call &freer = sc.Add(true, [&sc] { sc.DestroyInside(true); });
        Call &queued = sc.Add(false, nullptr);
        ASSERT_TRUE(sc.Submit(freer));
        ASSERT_TRUE(sc.Submit(queued));
        gate->Set();
        EXPECT_TRUE(tvk_wait(*kept, freer.handle));
        EXPECT_EQ(queued.code, TVK_ECANCELED);
        sc.ExpectContractHeld();
        if (contextOutlives) {
            EXPECT_FALSE(tvk_exists(*kept, "/", nullptr));
            EXPECT_EQ(kept->code(), TVK_EINVAL);
        }
        kept.reset();
    }
}

// Destroys from completions nested in other calls, or in destroys: none may
// deadlock, return early, or let the outside destroy return early.
TEST(Destroy, DestroysFromNestedCompletionsKeepTheContract) {
    struct Case {
        const char *name;
        int threads;
        std::function<void(Scenario &)> setUp;  // submits; the test then destroys from outside
    };
    const Case cases[] = {
        {"a completion performs a call whose completion destroys", 1,
         [](Scenario &sc) {
             auto gate = std::make_shared<Signal>();
             OccupyWorker(sc, gate);
             Call &destroyer = sc.Add(true, [&sc] { sc.DestroyInside(); });
             Call &performer = sc.Add(true, [&sc, &destroyer] {
                 Ctx ctx(sc.store());
                 EXPECT_TRUE(tvk_perform(ctx, destroyer.handle));
             });
             ASSERT_TRUE(sc.Submit(performer));
             ASSERT_TRUE(sc.Submit(destroyer));
             gate->Set();
             Ctx ctx(sc.store());
             EXPECT_TRUE(tvk_wait(ctx, performer.handle));
             EXPECT_EQ(destroyer.code, 0);
         }},
        {"a completion run by tvk_cancel destroys", 1,
         [](Scenario &sc) {
             // The destroy inside frees the worker when it cancels `queued`:
             // it must not wait for the worker before.
             auto cancelling = std::make_shared<Signal>();
             OccupyWorker(sc, cancelling);
             Call &destroyer = sc.Add(true, [&sc] { sc.DestroyInside(); });
             Call &queued = sc.Add(false, [cancelling] { cancelling->Set(); });
             ASSERT_TRUE(sc.Submit(destroyer));
             ASSERT_TRUE(sc.Submit(queued));
             Ctx ctx(sc.store());
             EXPECT_TRUE(tvk_cancel(ctx, destroyer.handle));
             EXPECT_EQ(queued.code, TVK_ECANCELED);  // by the destroy inside
         }},
        {"a completion cancelled by a destroy destroys", 1,
         [](Scenario &sc) {
             auto cancelling = std::make_shared<Signal>();
             OccupyWorker(sc, cancelling);
             ASSERT_TRUE(sc.Submit(sc.Add(true, [&sc] { sc.DestroyInside(); })));
             ASSERT_TRUE(sc.Submit(sc.Add(false, [cancelling] { cancelling->Set(); })));
         }},
        {"completions on two workers destroy at once", 2,
         [](Scenario &sc) {
             auto firstIn = std::make_shared<Signal>();
             auto secondIn = std::make_shared<Signal>();
             auto go = std::make_shared<Signal>();
             Call &first = sc.Add(true, [&sc, firstIn, go] {
                 firstIn->Set();
                 go->Wait();
                 sc.DestroyInside();
             });
             Call &second = sc.Add(true, [&sc, secondIn, go] {
                 secondIn->Set();
                 go->Wait();
                 sc.DestroyInside();
             });
             ASSERT_TRUE(sc.Submit(first));
             ASSERT_TRUE(sc.Submit(second));
             firstIn->Wait();
             secondIn->Wait();
             ASSERT_TRUE(sc.Submit(sc.Add(false, nullptr)));  // queued behind both
             go->Set();
         }},
    };
    Watchdog watchdog(kDeadlockLimit);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario sc(c.threads);
        c.setUp(sc);
        sc.DestroyOutside();
        sc.ExpectContractHeld();
    }
}

// How long a test looks for a destroy returning when it must not. One that
// does not wait returns well within it; one that waits never returns during
// it, so the window cannot fail a sound pool, it only bounds the look.
constexpr auto kEarlyReturnWindow = 100ms;

// Calls `victim` off from inside a completion: its completion runs here,
// beneath the caller's.
void CancelFrom(Scenario &sc, const Call &victim) {
    Ctx ctx(sc.store());
    EXPECT_TRUE(tvk_cancel(ctx, victim.handle)) << ctx.msg();
}

// Runs `held` on the workers and queues `queued` behind them, then lets the
// held ones go. Once their completions have returned (an outside destroy
// would cancel the queued calls before they can), destroys from outside.
void RunBehindHeldWorkers(Scenario &sc, const std::vector<Call *> &held,
                          const std::vector<Call *> &queued) {
    auto go = std::make_shared<Signal>();
    HoldWorkers(sc, held, go);
    for (Call *c : queued) {
        EXPECT_TRUE(sc.Submit(*c));
    }
    go->Set();
    Ctx ctx(sc.store());
    for (const Call *c : held) {
        EXPECT_TRUE(tvk_wait(ctx, c->handle)) << ctx.msg();
    }
    sc.DestroyOutside();
}

// On two workers, A and Y; Y cancels the queued X, whose completion, beneath
// Y, destroys. A, with nothing beneath it, destroys meanwhile: X need not wait
// for A, which is destroying, but A waits for Y, which ends once X returns.
TEST(Destroy, ADestroyInsideACompletionWaitsForOnesBeneathADestroyOnAnotherThread) {
    Watchdog watchdog(kDeadlockLimit);
    Scenario sc(2);
    Signal xDestroying, aReturned;
    std::atomic<bool> yDone{false};
    Call &a = sc.Add(true, [&] {
        xDestroying.Wait();
        sc.DestroyInside();
        EXPECT_TRUE(yDone) << "A's destroy returned while Y still ran";
        aReturned.Set();
    });
    Call &x = sc.Add(true, [&] {
        xDestroying.Set();
        sc.DestroyInside();
    });
    Call &y = sc.Add(true, [&] {
        CancelFrom(sc, x);
        // X has returned; A's destroy must still wait for this completion.
        EXPECT_FALSE(aReturned.WaitFor(kEarlyReturnWindow));
        yDone = true;
    });
    RunBehindHeldWorkers(sc, {&a, &y}, {&x});
    sc.ExpectContractHeld();
    EXPECT_EQ(x.code, TVK_ECANCELED);
}

// Two destroys from completions that each run beneath another (B cancels A,
// Y cancels X, on two workers) skip the completions beneath each other: were
// A to wait for Y, and X for B, neither could return. Once they have, A stays
// on outside any destroy, and Y's destroy, made after X has returned, waits
// for A and B as for any running completion.
TEST(Destroy, ALaterDestroyInsideACompletionWaitsForOnesThatLeftTheirDestroy) {
    Watchdog watchdog(kDeadlockLimit);
    Scenario sc(2);
    // Each destroy would cancel the other queued call: both start first.
    Signal aStarted, xStarted, yDestroying, yReturned;
    std::atomic<bool> aDone{false}, bDone{false};
    Call &a = sc.Add(true, [&] {
        aStarted.Set();
        xStarted.Wait();
        sc.DestroyInside();
        yDestroying.Wait();
        EXPECT_FALSE(yReturned.WaitFor(kEarlyReturnWindow))
            << "Y's destroy returned while A still ran";
        aDone = true;
    });
    Call &x = sc.Add(true, [&] {
        xStarted.Set();
        sc.DestroyInside();
    });
    Call &b = sc.Add(true, [&] {
        CancelFrom(sc, a);
        bDone = true;
    });
    Call &y = sc.Add(true, [&] {
        aStarted.Wait();
        CancelFrom(sc, x);
        yDestroying.Set();
        sc.DestroyInside();
        EXPECT_TRUE(aDone && bDone) << "Y's destroy returned while A or B still ran";
        yReturned.Set();
    });
    RunBehindHeldWorkers(sc, {&b, &y}, {&a, &x});
    sc.ExpectContractHeld();
    EXPECT_EQ(a.code, TVK_ECANCELED);
    EXPECT_EQ(x.code, TVK_ECANCELED);
}

// Destroys from outside threads and from completions, racing each other and
// the workers, over many rounds of varied pools.
TEST(Destroy, DestroysFromEverywhereAtOnceKeepTheContract) {
    Watchdog watchdog(kDeadlockLimit);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Scenario sc(1 + round % 4);
        std::vector<Call *> calls;
        for (int k = 0; k < 12; ++k) {
            if ((k * 7 + round) % 5 == 0) {
                calls.push_back(&sc.Add(true, [&sc] { sc.DestroyInside(); }));
            } else {
                calls.push_back(&sc.Add(false, [] {
                    for (int n = 0; n < 3; ++n) {
                        std::this_thread::yield();
                    }
                }));
            }
        }
        Signal go;
        std::vector<std::thread> destroyers;
        for (int t = 0; t < 1 + round % 3; ++t) {
            destroyers.emplace_back([&] {
                go.Wait();
                sc.DestroyOutside();
            });
        }
        // Half before the destroyers start, half racing them (those may be
        // refused).
        for (size_t k = 0; k < calls.size(); ++k) {
            if (k == calls.size() / 2) {
                go.Set();
            }
            sc.Submit(*calls[k]);
        }
        for (auto &d : destroyers) {
            d.join();
        }
        sc.ExpectContractHeld();
    }
}

// A store whose pool the parent started, let go of by a forked child. The
// child's copy of the pool has none of its workers, and no thread of the
// child will release a lock that one of the parent's held at the fork: the
// child's destroy and free must wait for none of the parent's calls, run
// none of their completions, and end. The parent's store is untouched: its
// calls complete, it takes new ones and it destroys as usual.
TEST(Destroy, AForkedChildLetsGoOfAStoreWhosePoolItsParentStarted) {
    struct Case {
        const char *name;
        // At the fork a completion holds the parent's only worker, and a call
        // waits in the queue behind it; else the pool is idle.
        bool busy;
        bool destroyFirst;  // tvk_destroyStore before tvk_freeStore, or the free alone
    };
    const Case cases[] = {
        {"an idle pool; destroy, then free", false, true},
        {"an idle pool; free alone", false, false},
        {"a busy pool; destroy, then free", true, true},
        {"a busy pool; free alone", true, false},
    };
    constexpr unsigned kChildSeconds = 20;
    Watchdog watchdog(kDeadlockLimit);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario sc(1);
        auto release = std::make_shared<Signal>();
        Call *queued = nullptr;
        if (c.busy) {
            OccupyWorker(sc, release);
            queued = &sc.Add(false, nullptr);
            ASSERT_TRUE(sc.Submit(*queued));
        } else {
            Call &first = sc.Add(false, nullptr);
            ASSERT_TRUE(sc.Submit(first));
            Ctx ctx(sc.store());
            ASSERT_TRUE(tvk_wait(ctx, first.handle)) << ctx.msg();
        }
        ChildEnd child = InChild(
            [&](int out) {
                std::string said;
                if (c.destroyFirst) {
                    tvk_destroyStore(sc.store());
                    Ctx after(sc.store());
                    if (tvk_exists(after, "/", nullptr) || after.code() != TVK_EINVAL ||
                        after.msg().find("is destroyed") == std::string::npos) {
                        said += "a call after the child's destroy: code " +
                                std::to_string(after.code()) + ": " + after.msg() + "\n";
                    }
                }
                tvk_freeStore(sc.store());
                if (queued != nullptr && queued->code != -1) {
                    said += "the child ran the completion of a call its parent queued, code " +
                            std::to_string(queued->code) + "\n";
                }
                Say(out, said);
                return said.empty() ? 0 : 1;
            },
            kChildSeconds);
        EXPECT_TRUE(child.Exited(0)) << "the child ended by " << child.How();
        EXPECT_EQ(child.said, "");
        release->Set();
        Ctx ctx(sc.store());
        if (queued != nullptr) {
            EXPECT_TRUE(tvk_wait(ctx, queued->handle)) << ctx.msg();
            EXPECT_EQ(queued->code, 0);
        }
        Call &later = sc.Add(false, nullptr);
        ASSERT_TRUE(sc.Submit(later));
        EXPECT_TRUE(tvk_wait(ctx, later.handle)) << ctx.msg();
        EXPECT_EQ(later.code, 0);
        sc.DestroyOutside();
        sc.ExpectContractHeld();
    }
}

// A destroy racing a store's first asynchronous call, which starts the pool:
// the call is refused, or it completes before the destroy returns. A destroy
// looks at the pool without the store's lock (a forked child's must not take
// it), so the start of a pool has to see a destroy that began meanwhile.
// Each round races once on a fresh store: the destroy begins once the
// submission is about to, after a number of yields that differs from round
// to round, so that over the rounds it falls before, inside and after the
// start of the pool. The contract is checked as in every test here.
constexpr int kFirstCallRounds = 200;

void RaceDestroyAndFirstCall(Scenario &sc, int round) {
    Call &call = sc.Add(false, nullptr);
    Signal submitting;
    std::thread submitter([&] {
        submitting.Set();
        sc.Submit(call);
    });
    submitting.Wait();
    for (int i = 0; i < round % 50; ++i) {
        std::this_thread::yield();
    }
    sc.DestroyOutside();
    submitter.join();
    sc.ExpectContractHeld();
}

TEST(Destroy, ADestroyRacingAStoresFirstCallRefusesItOrWaitsForIt) {
    Watchdog watchdog(kDeadlockLimit);
    for (int round = 0; round < kFirstCallRounds; ++round) {
        SCOPED_TRACE(round);
        Scenario sc(1);
        RaceDestroyAndFirstCall(sc, round);
    }
}

// The same race in a forked child, over its copy of the parent's pool: the
// child's first call starts a pool of its own while its destroy lets the
// parent's copy go.
TEST(Destroy, AForkedChildsDestroyRacingItsFirstCallRefusesItOrWaitsForIt) {
    if (const char *why = ChildThreadsRefused()) {
        GTEST_SKIP() << why;
    }
    Watchdog watchdog(kDeadlockLimit);
    for (int round = 0; round < kFirstCallRounds; ++round) {
        SCOPED_TRACE(round);
        Scenario sc(1);
        Call &first = sc.Add(false, nullptr);
        ASSERT_TRUE(sc.Submit(first));
        Ctx ctx(sc.store());
        ASSERT_TRUE(tvk_wait(ctx, first.handle)) << ctx.msg();
        // The child's checks are its copy of this test's, which had failed
        // nothing at the fork: it failed when they did.
        ChildEnd child = InChild(
            [&](int) {
                RaceDestroyAndFirstCall(sc, round);
                return HasFailure() ? 1 : 0;
            },
            30);
        ASSERT_TRUE(child.Exited(0)) << "the child ended by " << child.How();
    }
}

}  // namespace
}  // namespace tvktest
