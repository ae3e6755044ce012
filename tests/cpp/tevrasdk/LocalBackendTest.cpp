// What only the local backend has: symbolic links (never followed out of
// the root), names resolved on this machine, files on disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TvkTestUtil.h"

namespace tvktest {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh tree: root_ holds in/target containing "inside", and its sibling outside_
// holds secret containing "secret". The store is opened on root_, so outside_ can be reached only
// through links placed in root_.
class LocalBackend : public ::testing::Test {
protected:
    void SetUp() override {
        // Both paths sit under top_, so the whole tree is removed with the temporary directory.
        root_ = fs::path(top_.path()) / "root";
        outside_ = fs::path(top_.path()) / "outside";
        // std::ofstream does not create parent directories, so the directories must exist before
        // the two files are written; otherwise those writes fail silently.
        fs::create_directories(root_ / "in");
        fs::create_directories(outside_);
        std::ofstream(root_ / "in" / "target") << "inside";
        std::ofstream(outside_ / "secret") << "secret";
        store_ = std::make_unique<Store>("file://" + root_.string());
        // A fatal failure in SetUp skips the test body, so no test runs against a store whose init
        // failed.
        ASSERT_TRUE(store_->inited()) << store_->init().msg;
    }

    // The fixture keeps ownership in store_; this passes the raw handle to the C calls.
    TvkStore_t store() { return store_->get(); }

    // top_ is declared first, so it is built first and destroyed last, after store_ has been
    // released.
    TempDir top_;
    fs::path root_;
    fs::path outside_;
    std::unique_ptr<Store> store_;
};

TEST_F(LocalBackend, LinksOutOfTheRootAreNeverFollowed) {
    // There are four escapes: an absolute link to a directory, an absolute link to a file, a
    // relative link, and a link to a system directory.
    fs::create_symlink(outside_, root_ / "outdir");
    fs::create_symlink(outside_ / "secret", root_ / "outfile");
    // The link is resolved from root/in: ".." is root and "../.." is top, so it reaches
    // top/outside/secret.
    fs::create_symlink("../../outside/secret", root_ / "in" / "relout");
    fs::create_symlink("/etc", root_ / "etc");

    // EINVAL is the expected code for each path, and the second check still catches a leak of the
    // contents if a call reported some other error.
    for (std::string path : {"/outfile", "/outdir/secret", "/in/relout", "/etc/hostname"}) {
        Outcome o;
        std::string data = ReadFile(store(), path, &o);
        EXPECT_EQ(o.code, TVK_EINVAL) << path << ": " << o.msg;
        EXPECT_NE(data, "secret");
    }
    // Writing, appending, listing and making directories through them.
    EXPECT_EQ(WriteFile(store(), "/outfile", "overwritten").code, TVK_EINVAL);
    // This write would create a new file in outside_; the check at the end confirms that
    // outside_/new never appears.
    EXPECT_EQ(WriteFile(store(), "/outdir/new", "x").code, TVK_EINVAL);
    EXPECT_EQ(WriteFile(store(), "/in/relout", "x", TVK_O_WRITE | TVK_O_APPEND).code, TVK_EINVAL);
    {
        // Each call gets its own context in its own block, so the code checked belongs to that
        // call alone.
        Ctx ctx(store());
        EXPECT_EQ(tvk_listDir(ctx, "/outdir", false, nullptr), nullptr);
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
    }
    {
        Ctx ctx(store());
        EXPECT_FALSE(tvk_mkdir(ctx, "/outdir/made", true, 0777, nullptr));
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
    }
    {
        Ctx ctx(store());
        EXPECT_FALSE(tvk_remove(ctx, "/outdir/secret", false, nullptr));
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
    }
    // The files are checked on disk as well, which catches a call that acted outside the root but
    // still returned EINVAL.
    EXPECT_EQ(Slurp(outside_ / "secret"), "secret");
    EXPECT_FALSE(fs::exists(outside_ / "new"));
    EXPECT_FALSE(fs::exists(outside_ / "made"));
}

TEST_F(LocalBackend, LinksInsideTheRootAreFollowedForData) {
    // All three links resolve inside the root: one relative, one absolute, and one link to a
    // directory.
    fs::create_symlink("in/target", root_ / "rel");
    fs::create_symlink(root_ / "in" / "target", root_ / "abs");
    fs::create_symlink("in", root_ / "dirlink");
    EXPECT_EQ(ReadFile(store(), "/rel"), "inside");
    EXPECT_EQ(ReadFile(store(), "/abs"), "inside");
    EXPECT_EQ(ReadFile(store(), "/dirlink/target"), "inside");
    // Writing through a link replaces its target and keeps the link.
    EXPECT_EQ(WriteFile(store(), "/rel", "rewritten").code, 0);
    // If the write had unlinked the link and created a new file at its path, /rel would now be a
    // regular file and in/target would still read "inside".
    EXPECT_TRUE(fs::is_symlink(root_ / "rel"));
    EXPECT_EQ(Slurp(root_ / "in" / "target"), "rewritten");
    Ctx ctx(store());
    // The listing is not recursive, and the entry is reported under the link's name,
    // "/dirlink/target", rather than under the target's "/in/target".
    TvkListDirResult_t list = tvk_listDir(ctx, "/dirlink", false, nullptr);
    ASSERT_NE(list, nullptr) << ctx.msg();
    ASSERT_EQ(tvk_getListDirResultSize(list), 1);
    EXPECT_STREQ(tvk_getFileStatusPath(tvk_getListDirFileStatus(list, 0)), "/dirlink/target");
    tvk_freeListDirResult(list);
}

TEST_F(LocalBackend, CallsOnALinkActOnTheLinkItself) {
    fs::create_symlink(outside_ / "secret", root_ / "link");
    fs::create_symlink("in", root_ / "dirlink");
    {
        Ctx ctx(store());
        // The link points outside the root, yet the status describes the link itself, with type
        // SYMLINK, instead of being refused.
        TvkFileStatus_t st = tvk_getFileStatus(ctx, "/link", nullptr);
        ASSERT_NE(st, nullptr) << ctx.msg();
        EXPECT_EQ(tvk_getFileStatusType(st), TVK_FILE_TYPE_SYMLINK);
        tvk_freeFileStatus(st);
    }
    {
        Ctx ctx(store());
        EXPECT_TRUE(tvk_exists(ctx, "/link", nullptr));
    }
    {
        Ctx ctx(store());
        // The refusal is checked here, and the last check of this test confirms that the outside
        // target still has its owner-write bit.
        EXPECT_FALSE(tvk_setPermission(ctx, "/link", 0600, nullptr));
        EXPECT_EQ(ctx.code(), TVK_EINVAL);
    }
    {
        // Any user may give its link to itself; root gives it away, so that
        // a change reaching the target outside the root would show.
        const Account to = MayGiveFilesAway() ? Account{"54321", "54321"} : OwnAccount();
        // The target's ids are read before the call so they can be compared afterwards.
        struct stat target;
        ASSERT_EQ(stat((outside_ / "secret").c_str(), &target), 0);
        Ctx ctx(store());
        // lstat reads the link and stat reads its target; only the link may change.
        EXPECT_TRUE(tvk_setOwner(ctx, "/link", to.user.c_str(), to.group.c_str(), nullptr))
            << ctx.msg();
        struct stat link, after;
        ASSERT_EQ(lstat((root_ / "link").c_str(), &link), 0);
        ASSERT_EQ(stat((outside_ / "secret").c_str(), &after), 0);
        // Only root's change to 54321 can be seen on the link. When the owner is the test's own
        // account, the link's ids do not move, so only the target check carries weight.
        if (MayGiveFilesAway()) {
            EXPECT_EQ(link.st_uid, 54321u);
            EXPECT_EQ(link.st_gid, 54321u);
        }
        EXPECT_EQ(after.st_uid, target.st_uid);
        EXPECT_EQ(after.st_gid, target.st_gid);
    }
    {
        Ctx ctx(store());
        // The rename moves the link itself; root/moved is still a symbolic link.
        EXPECT_TRUE(tvk_rename(ctx, "/link", "/moved", nullptr)) << ctx.msg();
        EXPECT_TRUE(fs::is_symlink(root_ / "moved"));
    }
    {
        Ctx ctx(store());
        EXPECT_TRUE(tvk_remove(ctx, "/moved", false, nullptr)) << ctx.msg();
        Ctx dirlink(store());
        // Removing the directory link, even recursively, deletes only the link; in/target
        // survives, as the check below shows.
        EXPECT_TRUE(tvk_remove(dirlink, "/dirlink", true, nullptr)) << dirlink.msg();
    }
    EXPECT_EQ(Slurp(outside_ / "secret"), "secret");
    EXPECT_TRUE(fs::exists(root_ / "in" / "target"));
    EXPECT_EQ(fs::status(outside_ / "secret").permissions() & fs::perms::owner_write,
              fs::perms::owner_write);
}

TEST_F(LocalBackend, RecursiveCallsDoNotDescendThroughLinks) {
    // The recursive calls below must not walk from root/in/escape into outside_.
    fs::create_symlink(outside_, root_ / "in" / "escape");
    Outcome listed;
    std::vector<std::string> paths = ListedPaths(store(), "/", true, &listed);
    ASSERT_EQ(listed.code, 0) << listed.msg;
    // The escape link is listed as an entry, but nothing below it, such as /in/escape/secret, may
    // appear.
    EXPECT_EQ(paths, (std::vector<std::string>{"/in", "/in/escape", "/in/target"}));
    Ctx rm(store());
    // The recursive remove must delete the link without descending into it, so the secret
    // survives.
    EXPECT_TRUE(tvk_remove(rm, "/in", true, nullptr)) << rm.msg();
    EXPECT_EQ(Slurp(outside_ / "secret"), "secret");
}

TEST_F(LocalBackend, OwnerNamesAreResolvedOnThisMachine) {
    std::ofstream(root_ / "owned") << "x";
    // This process's own user and group, which it may always give its file.
    const Account me = OwnAccount();
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    struct Case {
        const char *user;
        const char *group;
        int code;
    };
    // The cases are: this account's names, the same ids written as decimal text, an unknown user,
    // and an unknown group.
    const Case cases[] = {
        {me.user.c_str(), me.group.c_str(), 0},
        {uid.c_str(), gid.c_str(), 0},  // numeric text for ids
        {"no-such-user-here", "", TVK_EINVAL},
        {"", "no-such-group-here", TVK_EINVAL},
    };
    for (const auto &c : cases) {
        Ctx ctx(store());
        // The call must return true exactly when the expected code is 0.
        EXPECT_EQ(tvk_setOwner(ctx, "/owned", c.user, c.group, nullptr), c.code == 0);
        EXPECT_EQ(ctx.code(), c.code) << c.user << "/" << c.group << ": " << ctx.msg();
    }
}

TEST_F(LocalBackend, AFileGivenToAnIdWithoutANameIsReportedAsNumericText) {
    std::ofstream(root_ / "owned") << "x";
    // 54321 has no name here. Root may give the file to it, and the status
    // then names the owner by number; anyone else is refused (the id is
    // still resolved: 3007, not 3006) and the file stays theirs.
    const bool mayGive = MayGiveFilesAway();
    {
        Ctx ctx(store());
        // Only root can give the file away; anyone else gets EACCES.
        EXPECT_EQ(tvk_setOwner(ctx, "/owned", "54321", "54321", nullptr), mayGive);
        EXPECT_EQ(ctx.code(), mayGive ? 0 : TVK_EACCES) << ctx.msg();
    }
    struct stat st;
    ASSERT_EQ(lstat((root_ / "owned").c_str(), &st), 0);
    // lstat confirms what actually happened on disk, whichever branch was taken.
    EXPECT_EQ(st.st_uid, mayGive ? 54321 : geteuid());
    EXPECT_EQ(st.st_gid, mayGive ? 54321 : getegid());
    // Root expects the status to name the owner by number; anyone else expects their own names.
    const Account expected = mayGive ? Account{"54321", "54321"} : OwnAccount();
    Ctx ctx(store());
    TvkFileStatus_t status = tvk_getFileStatus(ctx, "/owned", nullptr);
    ASSERT_NE(status, nullptr) << ctx.msg();
    EXPECT_EQ(tvk_getFileStatusUser(status), expected.user);
    EXPECT_EQ(tvk_getFileStatusGroup(status), expected.group);
    tvk_freeFileStatus(status);
}

TEST_F(LocalBackend, ANumericIdIsTakenOnlyWhenItFitsAndIsNotTheUnchangedValue) {
    // A wider number must not wrap round to another id (4294967296 is root's
    // 0 once cut to 32 bits), nor to -1, which the system reads as "leave it
    // as it is" and would answer with a success that changed nothing.
    const fs::path file = root_ / "owned";
    std::ofstream(file) << "x";
    const bool mayGive = MayGiveFilesAway();
    // Root starts each case from a file of an unnamed id, so that any change
    // shows; anyone else from their own file.
    const uid_t startUid = mayGive ? 54321 : geteuid();
    const gid_t startGid = mayGive ? 54321 : getegid();
    struct Case {
        const char *text;
        int64_t id;  // -1: refused as an unknown name is
    };
    // 4294967296 is 2^32, 4294967295 is 2^32-1, and 18446744073709551617 is 2^64+1, which becomes
    // 1 once cut to 64 bits. Signs, spaces and hex are refused, so only plain decimal digits pass.
    // Leading zeros still read as decimal: "0054322" is 54322, not octal.
    const Case cases[] = {
        {"4294967296", -1},
        {"4294967295", -1},
        {"18446744073709551616", -1},
        {"18446744073709551617", -1},
        {"99999999999999999999999999999999", -1},
        {"-1", -1},
        {"+5", -1},
        {" 5", -1},
        {"5 ", -1},
        {"0x10", -1},
        {"4294967294", 4294967294},  // the largest id there is
        {"0054322", 54322},
    };
    // Every case is tried once as the user and once as the group.
    for (bool owner : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(owner ? "owner " : "group ") + "'" + c.text + "'");
            // The file is reset before each case, so no case starts from a change left by an
            // earlier one.
            ASSERT_EQ(lchown(file.c_str(), startUid, startGid), 0);
            Ctx ctx(store());
            bool ok =
                tvk_setOwner(ctx, "/owned", owner ? c.text : "", owner ? "" : c.text, nullptr);
            // A valid id is taken only by root; for anyone else it fails with EACCES rather than
            // EINVAL.
            const bool taken = c.id >= 0 && mayGive;
            EXPECT_EQ(ok, taken);
            if (c.id < 0) {
                EXPECT_EQ(ctx.code(), TVK_EINVAL);
                // Refused numbers produce the same message as an unknown name, quoting the text
                // exactly as it was given.
                EXPECT_EQ(ctx.msg(), std::string("setOwner /owned: unknown ") +
                                         (owner ? "user '" : "group '") + c.text + "'");
            } else {
                EXPECT_EQ(ctx.code(), taken ? 0 : TVK_EACCES) << ctx.msg();
            }
            struct stat st;
            ASSERT_EQ(lstat(file.c_str(), &st), 0);
            // Only the field under test may change; the other must keep its starting id.
            EXPECT_EQ(st.st_uid, owner && taken ? static_cast<uid_t>(c.id) : startUid);
            EXPECT_EQ(st.st_gid, !owner && taken ? static_cast<gid_t>(c.id) : startGid);
        }
    }
}

TEST_F(LocalBackend, AGroupTooLargeForASmallLookUpBufferIsStillNamed) {
    // A group with thousands of members outgrows any fixed look-up buffer;
    // it is still found by name and named in statuses. The group is staged
    // over /etc/group in a child's private mount namespace, which only root
    // may make.
    if (geteuid() != 0) {
        GTEST_SKIP() << "staging a group over /etc/group needs root";
    }
    const fs::path group = fs::path(top_.path()) / "group";
    {
        std::ofstream out(group);
        // The existing groups are kept and one line is added with 2000 members. At 31 fixed
        // characters per member plus 6890 digits in total, the line is about 69 KB.
        out << Slurp("/etc/group") << "davadarbig:x:48123:";
        for (int i = 0; i < 2000; ++i) {
            out << (i ? "," : "") << "member" << i << "_with_a_rather_long_name";
        }
        out << "\n";
    }
    std::ofstream(root_ / "owned") << "x";
    ChildEnd end = InChild(
        [&](int out) {
            // The private namespace is made before the bind mount, so the staged file covers
            // /etc/group only inside the child.
            if (!PrivateMounts() ||
                mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
                // Exit code 2 means "cannot stage" and becomes a skip. Code 1 carries a message,
                // and code 0 carries the group name the status reports.
                return 2;
            }
            Ctx set(store());
            if (!tvk_setOwner(set, "/owned", "", "davadarbig", nullptr)) {
                Say(out, "setOwner: " + set.msg());
                return 1;
            }
            Ctx ctx(store());
            TvkFileStatus_t status = tvk_getFileStatus(ctx, "/owned", nullptr);
            if (status == nullptr) {
                Say(out, "getFileStatus: " + ctx.msg());
                return 1;
            }
            Say(out, tvk_getFileStatusGroup(status));
            tvk_freeFileStatus(status);
            return 0;
        },
        30);
    // The file on disk is shared with the child, so the parent also checks its new group id of
    // 48123.
    if (end.Exited(2)) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    ASSERT_TRUE(end.Exited(0)) << end.How() << ": " << end.said;
    EXPECT_EQ(end.said, "davadarbig");
    struct stat st;
    ASSERT_EQ(lstat((root_ / "owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 48123u);
}

TEST_F(LocalBackend, ACallRefusedByTheSystemIs3007) {
    std::ofstream(root_ / "mine") << "x";
    // Run the call in a child without root's rights: root gives them up,
    // anyone else has none to give.
    ChildEnd end = InChild([&](int) {
        // Assertions in the child would not reach the runner, so the result is reported through
        // the exit code: 2 to skip, 0 for EACCES, and 1 for anything else.
        if (!DropRootRights()) {
            return 2;
        }
        TvkHandleCtx_t ctx = tvk_createHandleCtx1(store());
        tvk_setOwner(ctx, "/mine", "root", "", nullptr);
        return tvk_getHandleCtxErrorCode(ctx) == TVK_EACCES ? 0 : 1;
    });
    if (end.Exited(2)) {
        GTEST_SKIP() << "cannot drop privileges here";
    }
    EXPECT_TRUE(end.Exited(0)) << end.How();
}

TEST_F(LocalBackend, WithoutFsyncWritersStillPublishAtClose) {
    // A second store is opened on the same root with the fsync option turned off.
    Store nosync("file://" + root_.string(), {{"tvk.local.fsync", "false"}});
    ASSERT_TRUE(nosync.inited());
    EXPECT_EQ(WriteFile(nosync, "/quick", "fast").code, 0);
    // The contents must be readable as soon as each WriteFile returns, both after the first write
    // and after the append.
    EXPECT_EQ(Slurp(root_ / "quick"), "fast");
    EXPECT_EQ(WriteFile(nosync, "/quick", "+more", TVK_O_WRITE | TVK_O_APPEND).code, 0);
    EXPECT_EQ(Slurp(root_ / "quick"), "fast+more");
}

TEST_F(LocalBackend, NewFilesAndDirectoriesGetTheRequestedModeUnderTheUmask) {
    {
        // With umask 022, 0750 & ~022 is 0750 and 0640 & ~022 is 0640, so the umask removes
        // nothing from either requested mode and both must appear exactly.
        ScopedUmask mask(022);
        Ctx ctx(store());
        EXPECT_TRUE(tvk_mkdir(ctx, "/m", false, 0750, nullptr));
        TvkIOContext_t w = tvk_open(ctx, "/m/f", TVK_O_WRITE, 0640, nullptr);
        ASSERT_NE(w, nullptr);
        // Closing the file goes through a context that wraps the open file; the file is freed only
        // after the close.
        Ctx c(store(), w);
        EXPECT_TRUE(tvk_close(c, nullptr));
        tvk_freeIOContext(w);
    }
    EXPECT_EQ(fs::status(root_ / "m").permissions(), static_cast<fs::perms>(0750));
    EXPECT_EQ(fs::status(root_ / "m" / "f").permissions(), static_cast<fs::perms>(0640));
}

TEST_F(LocalBackend, ADirectoryRenamedBelowItselfThroughALinkIsRefused) {
    fs::create_directories(root_ / "a" / "b");
    // Through bl, the target /bl/x is /a/b/x, which lies inside /a itself.
    fs::create_symlink("a/b", root_ / "bl");
    Ctx ctx(store());
    EXPECT_FALSE(tvk_rename(ctx, "/a", "/bl/x", nullptr));
    EXPECT_EQ(ctx.code(), TVK_EINVAL) << ctx.msg();
    // After the refusal, a/b must still be in place.
    EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
}

}  // namespace
}  // namespace tvktest
