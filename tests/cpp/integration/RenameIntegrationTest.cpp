// A rename that does not take place leaves its source and its destination
// as they were, on both stores, whether the store refuses it outright, a
// call on the way fails, or an asynchronous rename is cancelled; one that
// does take place leaves nothing behind but its result. What it moves back
// never replaces what another client has put in its place meanwhile.
#include <functional>
#include <future>
#include <thread>

#include "StoreFixture.h"

namespace {

using testsupport::AsideShownIn;

class RenameTest : public StoreTest {
public:
    // For the cases' set-up functions.
    using StoreTest::Connect;
    using StoreTest::fs;
    using StoreTest::Put;

    // Every entry of the store: a directory as "<dir>", a file as its
    // content.
    std::map<std::string, std::string> Snapshot() {
        TvkListResult list;
        TvkStatus status = fs.listDir("/", true, &list);
        EXPECT_TRUE(status.ok()) << status;
        std::map<std::string, std::string> entries;
        for (const auto &info : list.infos) {
            entries[info.getPath()] = info.isDir() ? "<dir>" : Get(info.getPath());
        }
        return entries;
    }

    // The snapshot with the hidden name of an aside copy shown as
    // "<aside>".
    std::map<std::string, std::string> Shown() {
        std::map<std::string, std::string> shown;
        for (auto &[path, content] : Snapshot()) {
            shown[AsideShownIn(path)] = content;
        }
        return shown;
    }

    void Clear() {
        TvkListResult list;
        ASSERT_TRUE(fs.listDir("/", false, &list).ok());
        for (const auto &info : list.infos) {
            ASSERT_TRUE(fs.remove(info.getPath(), true).ok());
        }
    }
};

// One rename that must not take place.
struct Refused {
    const char *what;
    const char *failpoint;  // tvk.failpoint.rename, or "" for none
    std::function<void(RenameTest &)> setup;
    const char *from;
    const char *to;
    int code;  // 0: any failure
};

std::vector<Refused> RefusedRenames() {
    return {
        {"a directory onto a file below it", "",
         [](RenameTest &t) {
             ASSERT_TRUE(t.fs.mkdir("/a", false).ok());
             t.Put("/a/b", "below");
         },
         "/a", "/a/b", 3006},
        {"a directory onto an empty directory below it", "",
         [](RenameTest &t) { ASSERT_TRUE(t.fs.mkdir("/a/b", true).ok()); }, "/a", "/a/b", 3006},
        {"the root onto a file", "", [](RenameTest &t) { t.Put("/x", "ex"); }, "/", "/x", 3007},
        {"a file onto the directory that holds it", "",
         [](RenameTest &t) { t.Put("/a/b", "inner"); }, "/a/b", "/a", 0},
        {"a file onto a non-empty directory", "",
         [](RenameTest &t) {
             t.Put("/src", "source");
             t.Put("/dst/inner", "kept");
         },
         "/src", "/dst", 3008},
        {"every rename failing", "code=3005",
         [](RenameTest &t) {
             t.Put("/src", "source");
             t.Put("/dst", "destination");
         },
         "/src", "/dst", 3005},
        {"the rename itself failing onto a file", "skip=1;times=1;code=3005",
         [](RenameTest &t) {
             t.Put("/src", "source");
             t.Put("/dst", "destination");
         },
         "/src", "/dst", 3005},
        {"the rename itself failing onto an empty directory", "skip=1;times=1;code=3007",
         [](RenameTest &t) {
             ASSERT_TRUE(t.fs.mkdir("/dir/src", true).ok());
             ASSERT_TRUE(t.fs.mkdir("/dir/dst", true).ok());
             ASSERT_TRUE(t.fs.setPermission("/dir/dst", 0700).ok());
         },
         "/dir/src", "/dir/dst", 3007},
    };
}

// Runs `rename` for each case on a connection with the case's failpoint and
// checks that the store is exactly as the case left it.
void ExpectEachRefused(RenameTest &t,
                       const std::function<TvkStatus(TvkFileSystem &, const Refused &)> &rename) {
    for (const auto &c : RefusedRenames()) {
        SCOPED_TRACE(c.what);
        t.Clear();
        c.setup(t);
        auto before = t.Snapshot();
        TvkFileSystem other;
        ASSERT_TRUE(t.Connect(other, {{"tvk.failpoint.rename", c.failpoint}}).ok());
        TvkStatus status = rename(other, c);
        other.destroy();
        EXPECT_FALSE(status.ok());
        // The hidden name is the binding layer's own business.
        EXPECT_EQ(status.errMsg().find("tvk-aside"), std::string::npos) << status;
        if (c.code != 0) {
            EXPECT_EQ(status.code(), c.code) << status;
        }
        EXPECT_EQ(t.Snapshot(), before);
    }
}

TEST_P(RenameTest, ARenameThatDoesNotHappenLeavesBothEntries) {
    ExpectEachRefused(*this, [](TvkFileSystem &fs, const Refused &c) {
        TvkStatus status = fs.rename(c.from, c.to);
        if (c.code == 3008) {
            // As when the destination could not be removed before the rename.
            EXPECT_EQ(status.errMsg().rfind("delete failed: remove " + std::string(c.to), 0), 0u)
                << status;
        }
        EXPECT_EQ(status.errMsg().rfind(c.code == 3008 ? "delete failed: " : "rename failed: ", 0),
                  0u)
            << status;
        return status;
    });
}

TEST_P(RenameTest, AnAsynchronousRenameThatDoesNotHappenLeavesBothEntries) {
    ExpectEachRefused(*this, [](TvkFileSystem &fs, const Refused &c) {
        Outcomes completion;
        TvkTaskPtr task = fs.renameAsync(c.from, c.to, completion.callback());
        if (!task) {
            // Refused before submission: the destination could not be moved
            // out of the way, and nothing was submitted.
            EXPECT_TRUE(completion.empty());
            return TvkStatus(3005, "not submitted");
        }
        EXPECT_TRUE(task->wait().ok());
        return completion.Only();
    });
}

TEST_P(RenameTest, AReplacedDestinationLeavesNothingBehind) {
    Put("/src", "source");
    Put("/dst", "destination");
    ASSERT_TRUE(fs.rename("/src", "/dst").ok());
    EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"/dst", "source"}}));

    ASSERT_TRUE(fs.mkdir("/d/empty", true).ok());
    Put("/d/f", "file");
    Outcomes completion;
    TvkTaskPtr task = fs.renameAsync("/d/f", "/d/empty", completion.callback());
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->wait().ok());
    EXPECT_TRUE(completion.Only().ok()) << completion.Only();
    EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{
                              {"/d/", "<dir>"}, {"/d/empty", "file"}, {"/dst", "source"}}));
}

// ---- another client at work while a rename is under way ----

// What another client does while the rename of /A onto /D is held, and the
// store it must find afterwards.
struct Intruder {
    const char *what;
    // The renaming connection's failpoints, by call; "{gate}" stands for
    // the item that holds a call at the case's gate.
    std::map<std::string, std::string> failpoints;
    std::function<void(RenameTest &)> act;
    std::string says;  // the start of the rename's status
    std::map<std::string, std::string> after;
};

// The rename's first library rename moves the destination aside, the
// second is the rename itself, the third (when the aside copy cannot be
// removed) undoes it and the fourth puts the old destination back. Its
// first removal is the aside copy's.
std::vector<Intruder> Intruders() {
    return {
        {"another client renames onto the destination",
         {{"rename", "skip=1;times=1;{gate};code=3005"}},
         [](RenameTest &t) { ASSERT_TRUE(t.fs.rename("/B", "/D").ok()); },
         "rename failed: failpoint rename",
         {{"/A", "a"}, {"/D", "b"}, {"<aside>", "old d"}}},
        {"another client publishes the destination",
         {{"rename", "skip=1;times=1;{gate};code=3005"}},
         [](RenameTest &t) { t.Put("/D", "published"); },
         "rename failed: failpoint rename",
         {{"/A", "a"}, {"/B", "b"}, {"/D", "published"}, {"<aside>", "old d"}}},
        // The aside copy cannot be removed, so the rename is undone: the
        // source goes back only where its place is free. It stays at the
        // destination, and the status says so.
        {"another client publishes the source while the rename is undone",
         {{"remove", "times=1;{gate};code=3005"}},
         [](RenameTest &t) { t.Put("/A", "new a"); },
         "delete failed: failpoint remove; /A is now at /D",
         {{"/A", "new a"}, {"/B", "b"}, {"/D", "a"}, {"<aside>", "old d"}}},
        {"another client publishes the source just before the undo moves it back",
         {{"remove", "code=3005"}, {"rename", "skip=2;times=1;{gate}"}},
         [](RenameTest &t) { t.Put("/A", "new a"); },
         "delete failed: failpoint remove; /A is now at /D",
         {{"/A", "new a"}, {"/B", "b"}, {"/D", "a"}, {"<aside>", "old d"}}},
        // The source went back; the destination's place is taken just
        // before the old destination would follow.
        {"another client publishes the destination just before its move back",
         {{"remove", "code=3005"}, {"rename", "skip=3;times=1;{gate}"}},
         [](RenameTest &t) { t.Put("/D", "published"); },
         "delete failed: failpoint remove",
         {{"/A", "a"}, {"/B", "b"}, {"/D", "published"}, {"<aside>", "old d"}}},
    };
}

// For each case: a connection whose failpoints hold a step of its rename at
// a gate, started by `start`; the other client acts once that step has
// arrived at the gate, then the gate opens. The connection's look-ups after
// its first answer "free", as one would that was made an instant before the
// other client acted: no move back may rely on one.
void ExpectIntrudersKept(RenameTest &t,
                         const std::function<std::future<TvkStatus>(TvkFileSystem &)> &start) {
    for (const auto &c : Intruders()) {
        SCOPED_TRACE(c.what);
        t.Clear();
        t.Put("/A", "a");
        t.Put("/B", "b");
        t.Put("/D", "old d");
        FileGate gate;
        std::map<std::string, std::string> options = {{"tvk.failpoint.exists", "skip=1;ret=0"}};
        for (auto [call, value] : c.failpoints) {
            const size_t at = value.find("{gate}");
            if (at != std::string::npos) {
                value.replace(at, 6, gate.item());
            }
            options["tvk.failpoint." + call] = value;
        }
        TvkFileSystem renaming;
        ASSERT_TRUE(t.Connect(renaming, options).ok());
        std::future<TvkStatus> done = start(renaming);
        EXPECT_TRUE(gate.WaitArrived()) << "the held step never arrived";
        c.act(t);
        gate.open();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        TvkStatus status = done.get();
        renaming.destroy();
        EXPECT_EQ(status.code(), 3005);
        const std::string kept = c.says + "; the old destination is kept at ";
        const std::string &msg = status.errMsg();
        EXPECT_EQ(msg.substr(0, kept.size()), kept) << status;
        const std::string where = msg.size() > kept.size() ? msg.substr(kept.size()) : "";
        EXPECT_EQ(AsideShownIn(where), "<aside>") << status;
        EXPECT_EQ(where.substr(0, 4), "/.D.") << status;
        EXPECT_EQ(t.Shown(), c.after);
    }
}

TEST_P(RenameTest, AFailedRenameLeavesWhatAnotherClientPutInItsPlace) {
    ExpectIntrudersKept(*this, [](TvkFileSystem &fs) {
        return std::async(std::launch::async, [&fs] { return fs.rename("/A", "/D"); });
    });
}

TEST_P(RenameTest, AFailedAsynchronousRenameLeavesWhatAnotherClientPutInItsPlace) {
    ExpectIntrudersKept(*this, [](TvkFileSystem &fs) {
        auto done = std::make_shared<std::promise<TvkStatus>>();
        std::future<TvkStatus> status = done->get_future();
        TvkTaskPtr task = fs.renameAsync("/A", "/D", [done](TvkStatus s) { done->set_value(s); });
        EXPECT_TRUE(task);
        return status;
    });
}

// One worker, held by the completion of a first call until `gate` opens,
// so that a rename queues.
class QueuedRenameTest : public RenameTest {
protected:
    void SetUp() override {
        RenameTest::SetUp();
        Put("/src", "source");
        Put("/dst", "destination");
        before = Snapshot();
        ASSERT_TRUE(Connect(queued, {{"tvk.async.threads", "1"}}).ok());
        blocker = HoldWorker([&](auto done) { return queued.existsAsync("/", done); });
    }
    void TearDown() override {
        gate.Open();
        if (blocker) {
            blocker->wait();
        }
        queued.destroy();
        RenameTest::TearDown();
    }

    TvkFileSystem queued;
    TvkTaskPtr blocker;
    std::map<std::string, std::string> before;
};

TEST_P(QueuedRenameTest, ACancelledRenameLeavesBothEntries) {
    Outcomes completion;
    TvkTaskPtr task = queued.renameAsync("/src", "/dst", completion.callback());
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->cancel().ok());
    TvkStatus status = completion.Only();
    EXPECT_EQ(status.code(), 3009) << status;
    EXPECT_EQ(Snapshot(), before);
}

TEST_P(QueuedRenameTest, ACancelledRenameLeavesWhatAnotherClientPutInItsPlace) {
    Put("/other", "other");
    Outcomes completion;
    TvkTaskPtr task = queued.renameAsync("/src", "/dst", completion.callback());
    ASSERT_TRUE(task);
    // The destination waits aside while the rename queues; its place is free.
    ASSERT_TRUE(fs.rename("/other", "/dst").ok());
    ASSERT_TRUE(task->cancel().ok());
    TvkStatus status = completion.Only();
    EXPECT_EQ(status.code(), 3009) << status;
    EXPECT_NE(status.errMsg().find("; the old destination is kept at /.dst.tvk-aside-"),
              std::string::npos)
        << status;
    EXPECT_EQ(Shown(), (std::map<std::string, std::string>{
                           {"/dst", "other"}, {"/src", "source"}, {"<aside>", "destination"}}));
}

TEST_P(QueuedRenameTest, ARenameCancelledByDestroyLeavesBothEntries) {
    Outcomes completion;
    TvkTaskPtr task = queued.renameAsync("/src", "/dst", completion.callback());
    ASSERT_TRUE(task);
    ASSERT_TRUE(DestroyHeld(queued, completion, 1).ok());
    ASSERT_FALSE(completion.empty());
    TvkStatus status = completion.Only();
    EXPECT_EQ(status.code(), 3009) << status;
    task.reset();
    blocker.reset();
    EXPECT_EQ(Snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Backends, RenameTest, testing::Values(Backend::kLocal, Backend::kMemory),
                         BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, QueuedRenameTest,
                         testing::Values(Backend::kLocal, Backend::kMemory), BackendName);

}  // namespace
