/*
 * Runs the binding layer's asynchronous calls against each backend (local and memory) and checks
 * how their tasks and completions behave. Tests submit calls, wait on or perform the returned
 * task, and gather the completion statuses in an Outcomes object, whose WaitFor must succeed
 * before its statuses are read. QueuedTest pins the pool at one thread and holds that worker
 * inside a first completion, so that later submissions queue and perform, cancel and destroy act
 * on queued calls. ForkedConnectionTest forks a child that lets go of a connection whose pool the
 * parent started, then checks that the parent's connection still serves calls and destroys.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Sanitizers.h"
#include "StoreFixture.h"

namespace {

using AsyncTest = StoreTest;

// 4 threads of 50 mkdirs each share the parent /many, so concurrent parent creation must succeed
// for all of them; the tree then holds 1 + 4 + 4 * 50 = 205 directories.
TEST_P(AsyncTest, ManyCallsFromManyThreadsEachCompleteOnce) {
    Outcomes outcomes;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string path = "/many/" + std::to_string(t) + "/" + std::to_string(i);
                // The true flag creates the missing parents /many and /many/t along with the leaf.
                TvkTaskPtr task = fs.mkdirAsync(path, true, outcomes.callback());
                ASSERT_TRUE(task);
                // Only even calls are waited for, so waited and unwaited submissions interleave on
                // the pool.
                if (i % 2 == 0) {
                    EXPECT_TRUE(task->wait().ok());
                }
            }
        });
    }
    for (auto &submitter : submitters) {
        submitter.join();
    }
    // Unwaited calls may still be running after the joins, so this wait must come before the
    // statuses are read.
    ASSERT_TRUE(outcomes.WaitFor(kThreads * kPerThread));
    for (const auto &status : outcomes.statuses()) {
        EXPECT_TRUE(status.ok()) << status;
    }
    EXPECT_EQ(outcomes.statuses().size(), size_t(kThreads * kPerThread));
    TvkContentSummary summary;
    ASSERT_TRUE(fs.getContentSummary("/many", true, &summary).ok());
    EXPECT_EQ(summary.getDirCount(), 1 + kThreads + kThreads * kPerThread);
}

// Repeated 20 times so that a wait returning before its completion has run is likely to show.
TEST_P(AsyncTest, WaitReturnsOnceTheCompletionHasRun) {
    Put("/f", "x");
    for (int i = 0; i < 20; ++i) {
        // Atomic because the completion may run on a worker thread while this thread reads it.
        std::atomic<bool> done{false};
        TvkTaskPtr task = fs.existsAsync("/f", [&](TvkStatus status) {
            EXPECT_TRUE(status.ok()) << status;
            done = true;
        });
        ASSERT_TRUE(task);
        ASSERT_TRUE(task->wait().ok());
        EXPECT_TRUE(done.load());
    }
}

// One worker, held by the completion of a first call until `gate` opens,
// so that later calls queue.
class QueuedTest : public AsyncTest {
protected:
    void SetUp() override {
        // A single async thread, so the held completion blocks every later call.
        ASSERT_TRUE(Connect(fs, {{"tvk.async.threads", "1"}}).ok());
        blocker = HoldWorker([&](auto done) { return fs.mkdirAsync("/slow", false, done); },
                             outcomes.callback());
    }
    void TearDown() override {
        // The gate must open before the blocker is waited for, else the wait would never return
        // while its completion stays held.
        gate.Open();
        if (blocker) {
            blocker->wait();
        }
        AsyncTest::TearDown();
    }

    Outcomes outcomes;
    TvkTaskPtr blocker;
};

TEST_P(QueuedTest, PerformRunsAQueuedCallOnTheCallingThread) {
    Outcomes mine;
    TvkTaskPtr task = fs.existsAsync("/missing", mine.callback());
    ASSERT_TRUE(task);
    // The worker is held, so perform can only finish the call by running it here; the thread check
    // below shows that.
    ASSERT_TRUE(task->perform().ok());
    ASSERT_TRUE(mine.WaitFor(1));
    EXPECT_EQ(mine.threads()[0], std::this_thread::get_id());
    // 3001 with this message is how a missing path is reported.
    EXPECT_EQ(mine.statuses()[0].code(), 3001);
    EXPECT_EQ(mine.statuses()[0].errMsg(), "/missing doesn't exist.");
    // A second perform on a finished call returns ok without running it again.
    EXPECT_TRUE(task->perform().ok()) << "a finished call is only waited for";
}

TEST_P(QueuedTest, CancelStopsAQueuedCallWhichCompletesAsCancelled) {
    Outcomes mine;
    TvkTaskPtr task = fs.mkdirAsync("/never", false, mine.callback());
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->cancel().ok());
    ASSERT_TRUE(mine.WaitFor(1));
    // 3009 marks a cancelled call, and its message still starts with the operation's failure
    // prefix.
    EXPECT_EQ(mine.statuses()[0].code(), 3009);
    EXPECT_EQ(mine.statuses()[0].errMsg().rfind("mkdir failed: ", 0), 0u);
    gate.Open();
    ASSERT_TRUE(blocker->wait().ok());
    // The cancelled mkdir never ran, while the held /slow one did once the gate opened.
    EXPECT_EQ(fs.exists("/never").code(), 3001);
    EXPECT_TRUE(fs.exists("/slow").ok());
}

TEST_P(QueuedTest, DestroyFinishesOrCancelsEveryQueuedCall) {
    Outcomes queued;
    std::vector<TvkTaskPtr> tasks;
    for (int i = 0; i < 10; ++i) {
        tasks.push_back(fs.mkdirAsync("/q" + std::to_string(i), false, queued.callback()));
        ASSERT_TRUE(tasks.back());
    }
    ASSERT_TRUE(DestroyHeld(fs, queued, 10).ok());
    // Every completion has run by the time destroy returns.
    EXPECT_EQ(queued.statuses().size(), 10u);
    // The blocker's completion has also run exactly once by now.
    EXPECT_EQ(outcomes.statuses().size(), 1u);
    for (const auto &status : queued.statuses()) {
        // Destroy may either run a queued call or cancel it, so each status is ok or 3009.
        EXPECT_TRUE(status.ok() || status.code() == 3009) << status;
    }
    tasks.clear();
    blocker.reset();
    // Once the connection is destroyed, a new submission yields no task.
    EXPECT_FALSE(fs.mkdirAsync("/after", false, queued.callback()));
}

TEST_P(AsyncTest, StreamsReadWriteAndCloseAsynchronously) {
    TvkWriterPtr writer;
    ASSERT_TRUE(fs.openWriter("/s", &writer).ok());
    const std::string data = "asynchronous bytes";
    Outcomes wrote;
    TvkTaskPtr write = writer->writeAsync(data, wrote.callback());
    ASSERT_TRUE(write->wait().ok());
    TvkTaskPtr close = writer->closeAsync(wrote.callback());
    ASSERT_TRUE(close->wait().ok());
    ASSERT_TRUE(wrote.WaitFor(2));
    EXPECT_TRUE(wrote.statuses()[0].ok()) << wrote.statuses()[0];
    EXPECT_TRUE(wrote.statuses()[1].ok()) << wrote.statuses()[1];
    EXPECT_TRUE(writer->closed());
    EXPECT_EQ(Get("/s"), data);

    TvkReaderPtr reader;
    ASSERT_TRUE(fs.openReader("/s", &reader).ok());
    char scratch[64];
    std::string_view view;
    Outcomes read;
    // "asynchronous bytes" is 18 bytes; a 12-byte read yields "asynchronous".
    ASSERT_TRUE(reader->readAsync(12, &view, scratch, read.callback())->wait().ok());
    ASSERT_TRUE(read.WaitFor(1));
    EXPECT_TRUE(read.statuses()[0].ok());
    EXPECT_EQ(view, "asynchronous");

    // Only 6 of the 30 bytes remain, so the completion reports EOF while the task's wait still
    // returns ok.
    ASSERT_TRUE(reader->readAsync(30, &view, scratch, read.callback())->wait().ok());
    ASSERT_TRUE(read.WaitFor(2));
    EXPECT_EQ(read.statuses()[1].errMsg(),
              "EOF reached, 6 bytes were read out of 30 bytes requested.");
    EXPECT_EQ(view, " bytes");

    // Offset 1, length 5 of the file is "synch", and the position of the stream reads does not
    // move it.
    ASSERT_TRUE(reader->preadAsync(1, 5, &view, scratch, read.callback())->wait().ok());
    ASSERT_TRUE(read.WaitFor(3));
    EXPECT_EQ(view, "synch");

    std::vector<int64_t> lengths;
    std::atomic<int64_t> length{-1};
    ASSERT_TRUE(reader
                    ->getFileLengthAsync([&](TvkStatus status, int64_t value) {
                        EXPECT_TRUE(status.ok());
                        length = value;
                    })
                    ->wait()
                    .ok());
    EXPECT_EQ(length.load(), int64_t(data.size()));

    ASSERT_TRUE(reader->closeAsync(read.callback())->wait().ok());
    ASSERT_TRUE(read.WaitFor(4));
    EXPECT_TRUE(reader->closed());
}

TEST_P(AsyncTest, AsyncRenameKeepsADestinationThatIsItsOwnSource) {
    Put("/a", "alpha");
    Outcomes renamed;
    // "//a" and "/a" name the same file, so the rename must not remove its own source.
    TvkTaskPtr task = fs.renameAsync("//a", "/a", renamed.callback());
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->wait().ok());
    ASSERT_TRUE(renamed.WaitFor(1));
    EXPECT_TRUE(renamed.statuses()[0].ok()) << renamed.statuses()[0];
    EXPECT_EQ(Get("/a"), "alpha");

    Put("/b", "beta");
    // Renaming onto an existing file replaces it with the source's content.
    task = fs.renameAsync("/a", "/b", renamed.callback());
    ASSERT_TRUE(task->wait().ok());
    ASSERT_TRUE(renamed.WaitFor(2));
    EXPECT_TRUE(renamed.statuses()[1].ok()) << renamed.statuses()[1];
    EXPECT_EQ(Get("/b"), "alpha");
}

// A second connection to this test's store whose worker pool has started,
// let go of by a forked child, as a child's finalisation does, through its
// destructor; with `callInChild` the child first makes an asynchronous call
// of its own on it. The parent's pool is idle at the fork, or has a
// completion holding one of its workers. The parent's connection must go on
// serving asynchronous calls and destroy cleanly.
class ForkedConnectionTest : public AsyncTest {
protected:
    void ForkAndLetGo(bool callInChild) {
        // Run once with an idle pool and once with a worker held inside a completion at the fork.
        for (bool busy : {false, true}) {
            SCOPED_TRACE(busy ? "a completion holds a worker at the fork" : "an idle pool");
            auto other = std::make_unique<TvkFileSystem>();
            ASSERT_TRUE(Connect(*other, {{"tvk.async.threads", "2"}}).ok());
            Gate held;
            // When busy, the completion stays in held.Hold() until held.Open() below, keeping a
            // parent worker busy across the fork.
            TvkTaskPtr task = other->existsAsync("/", [&held, busy](TvkStatus) {
                if (busy) {
                    held.Hold();
                }
            });
            ASSERT_TRUE(task);
            if (busy) {
                held.WaitHeld();
            } else {
                ASSERT_TRUE(task->wait().ok());
            }
            testsupport::ChildEnd child = testsupport::InChild(
                [&](int out) {
                    std::string said;
                    if (callInChild) {
                        Outcomes made;
                        TvkTaskPtr mkdir = other->mkdirAsync("/from-child", true, made.callback());
                        // A missing task is recorded as a refusal, so that the check below reports
                        // it.
                        TvkStatus waited = mkdir ? mkdir->wait() : TvkStatus(-1, "refused");
                        TvkStatus done = made.Only();
                        if (!waited.ok() || !done.ok() || !other->exists("/from-child").ok()) {
                            said += "the child's call: " + waited.errMsg() + " / " + done.errMsg() +
                                    "\n";
                        }
                    }
                    // Destroys the child's copy of the connection, then reports whatever went
                    // wrong through `out`; exit 0 means nothing did.
                    other.reset();
                    testsupport::Say(out, said);
                    return said.empty() ? 0 : 1;
                },
                30);
            EXPECT_TRUE(child.Exited(0)) << "the child ended by " << child.How();
            EXPECT_EQ(child.said, "");
            // Releases the parent's held completion so that its task can finish.
            held.Open();
            EXPECT_TRUE(task->wait().ok());
            Outcomes later;
            task = other->mkdirAsync("/from-parent", true, later.callback());
            ASSERT_TRUE(task);
            EXPECT_TRUE(task->wait().ok());
            EXPECT_TRUE(later.Only().ok());
            // The task is dropped before destroy, and a fresh mkdir must have worked first.
            task.reset();
            EXPECT_TRUE(other->destroy().ok());
        }
    }
};

TEST_P(ForkedConnectionTest, AForkedChildLetsGoOfAConnectionWhosePoolItsParentStarted) {
    ForkAndLetGo(false);
}

TEST_P(ForkedConnectionTest, AForkedChildsConnectionRunsItsCallsOnAPoolOfItsOwn) {
    // A non-null reason means the child cannot start threads, so its own pool cannot run.
    if (const char *why = testsupport::ChildThreadsRefused()) {
        GTEST_SKIP() << why;
    }
    ForkAndLetGo(true);
}

// Every suite runs once per backend, named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, AsyncTest, testing::Values(Backend::kLocal, Backend::kMemory),
                         BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, QueuedTest, testing::Values(Backend::kLocal, Backend::kMemory),
                         BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, ForkedConnectionTest,
                         testing::Values(Backend::kLocal, Backend::kMemory), BackendName);

}  // namespace
