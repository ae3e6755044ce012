// Small owners of the client library's handles for its tests, and helpers
// that run one call with a fresh context and hand back its outcome.
#ifndef TEVRASDK_TESTS_TVK_TEST_UTIL_H
#define TEVRASDK_TESTS_TVK_TEST_UTIL_H

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Sanitizers.h"
#include "TestSupport.h"
#include "tvk_api.h"

namespace tvktest {

using testsupport::AddressLimitRefused;
using testsupport::ChildEnd;
using testsupport::ChildThreadsRefused;
using testsupport::FileGate;
using testsupport::Gate;
using testsupport::HeldPage;
using testsupport::InChild;
using testsupport::Say;
using testsupport::ScopedEnv;
using testsupport::Signal;
using testsupport::TempDir;

// Set (not empty), sends every path of a local store created meanwhile
// down the walk, name by name, as on a system without openat2.
constexpr const char *kWalkOnly = "TEVRASDK_TEST_WALK_ONLY";

// The outcome of one call read from its context.
struct Outcome {
    int code = 0;
    std::string msg;
};

class Ctx {
public:
    explicit Ctx(TvkStore_t store, TvkIOContext_t stream = nullptr)
        : ctx_(stream != nullptr ? tvk_createHandleCtx2(store, stream)
                                 : tvk_createHandleCtx1(store)) {}
    ~Ctx() { tvk_freeHandleCtx(ctx_); }
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;

    TvkHandleCtx_t get() const { return ctx_; }
    operator TvkHandleCtx_t() const { return ctx_; }
    int code() const { return tvk_getHandleCtxErrorCode(ctx_); }
    std::string msg() const {
        const char *m = tvk_getHandleCtxErrorMsg(ctx_);
        return m != nullptr ? m : "";
    }
    Outcome outcome() const { return {code(), msg()}; }

private:
    TvkHandleCtx_t ctx_;
};

using Options = std::map<std::string, std::string>;

// A store created from `options` and initialised for `user`; init's outcome
// is kept for tests of failed initialisation.
class Store {
public:
    Store(const std::string &uri, const Options &options = {}, const char *user = "tester") {
        TvkOptions_t opts = tvk_createOptions();
        for (const auto &[k, v] : options) {
            tvk_setOption(opts, k.c_str(), v.c_str());
        }
        store_ = tvk_createStore(opts, uri.c_str());
        tvk_freeOptions(opts);  // the store keeps its own copy
        Ctx ctx(store_);
        inited_ = tvk_init(ctx, user);
        init_ = ctx.outcome();
    }
    ~Store() {
        tvk_destroyStore(store_);
        tvk_freeStore(store_);
    }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    TvkStore_t get() const { return store_; }
    operator TvkStore_t() const { return store_; }
    bool inited() const { return inited_; }
    const Outcome &init() const { return init_; }

private:
    TvkStore_t store_ = nullptr;
    bool inited_ = false;
    Outcome init_;
};

// A call whose completion holds its worker until the gate opens, and what
// that completion saw: on a one-thread store, the calls submitted after it
// stay queued until then.
struct HeldCall : Gate {
    std::atomic<int> runs{0};
    int code = -1;
};

inline void HoldingDone(TvkHandleCtx_t ctx, bool, void *userdata) {
    auto *held = static_cast<HeldCall *>(userdata);
    held->code = tvk_getHandleCtxErrorCode(ctx);
    tvk_freeHandleCtx(ctx);
    held->Hold();
    ++held->runs;
}

// Submits an exists of the root whose completion holds its worker until
// `held` opens; returns once the worker holds it.
inline TvkOperationCall_t HoldWorker(TvkStore_t store, HeldCall *held) {
    TvkOptions_t opts = tvk_createOptions();
    tvk_setBoolCallback(opts, HoldingDone);
    tvk_setCallbackContext(opts, held);
    Ctx ctx(store);
    TvkOperationCall_t call = tvk_existsAsync(ctx, "/", opts);
    tvk_freeOptions(opts);
    EXPECT_NE(call, nullptr) << ctx.msg();
    if (call != nullptr) {
        held->WaitHeld();
    }
    return call;
}

// Sets the process's umask for one scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() { umask(old_); }
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t old_;
};

// The owner the local backend reports for this process's new files: the
// names of its effective user and group, or numeric text for an id without
// a name, as the backend reports them.
struct Account {
    std::string user;
    std::string group;
};

inline Account OwnAccount() {
    Account me{std::to_string(geteuid()), std::to_string(getegid())};
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd *user = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &user) == 0 && user != nullptr) {
        me.user = user->pw_name;
    }
    struct group gr;
    struct group *group = nullptr;
    if (getgrgid_r(getegid(), &gr, buf.data(), buf.size(), &group) == 0 && group != nullptr) {
        me.group = group->gr_name;
    }
    return me;
}

// Whether this process may give its files to another user. Tests run as
// root and as ordinary users; without this right the local backend refuses
// such a change with 3007, while giving a file to oneself always succeeds.
inline bool MayGiveFilesAway() { return geteuid() == 0; }

// The unprivileged account of these machines, "nobody".
constexpr uid_t kNobody = 65534;

// For a child process: gives up root's rights by becoming nobody, so that
// the system refuses it what it refuses an ordinary user. An ordinary user
// gives up the capabilities it holds in a user namespace of its own (see
// PrivateMounts), and has none otherwise. False when they could not be
// given up.
inline bool DropRootRights() {
    if (geteuid() != 0) {
        struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        struct __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
        return syscall(SYS_capset, &header, none) == 0;
    }
    // The supplementary groups go first: root's would otherwise stay.
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// Why nobody, which root becomes in DropRootRights, cannot reach the
// temporary folder where tests keep their stores: the first folder on the
// way to it that other accounts may not search (a private TMPDIR, say).
// Empty when nobody can reach it, and always for anyone but root, who gives
// up its rights without becoming someone else.
inline std::string NobodyCannotReachTemp() {
    if (geteuid() != 0) {
        return "";
    }
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    for (; !error && !folder.empty(); folder = folder.parent_path()) {
        struct stat st;
        if (stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
            return "nobody cannot reach " + folder.string() +
                   ", which is closed to other accounts (a private TMPDIR)";
        }
        if (folder == folder.root_path()) {
            break;
        }
    }
    return "";
}

// For a child process: a mount namespace of its own whose mounts reach no
// other process. Root makes one at once; an ordinary user first makes a user
// namespace where it keeps its own ids, where the system allows one. False
// when none could be made.
inline bool PrivateMounts() {
    if (geteuid() != 0) {
        const std::string uid = std::to_string(geteuid());
        const std::string gid = std::to_string(getegid());
        auto put = [](const char *file, const std::string &text) {
            int fd = open(file, O_WRONLY | O_CLOEXEC);
            bool ok =
                fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) {
                close(fd);
            }
            return ok;
        };
        if (unshare(CLONE_NEWUSER) != 0 || !put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", uid + " " + uid + " 1") ||
            !put("/proc/self/gid_map", gid + " " + gid + " 1")) {
            return false;
        }
    }
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// For a child process: installs a seccomp filter of `count` instructions
// (they see a struct seccomp_data), so that the child meets the system
// calls' failures of another kernel or file system. False when it could not.
inline bool FilterSystemCalls(struct sock_filter *code, size_t count) {
    struct sock_fprog prog = {static_cast<unsigned short>(count), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The whole content of a local file ("" when it cannot be read).
inline std::string Slurp(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string UniqueMemUri(const std::string &stem) {
    static std::atomic<int> counter{0};
    return "mem://" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// The store paths a listing of `path` gives, in its order; the call's
// outcome in *outcome when given.
inline std::vector<std::string> ListedPaths(TvkStore_t store, const std::string &path,
                                            bool recursive, Outcome *outcome = nullptr) {
    Ctx ctx(store);
    TvkListDirResult_t r = tvk_listDir(ctx, path.c_str(), recursive, nullptr);
    if (outcome != nullptr) {
        *outcome = ctx.outcome();
    }
    std::vector<std::string> paths;
    for (int64_t i = 0; i < tvk_getListDirResultSize(r); ++i) {
        paths.push_back(tvk_getFileStatusPath(tvk_getListDirFileStatus(r, i)));
    }
    tvk_freeListDirResult(r);
    return paths;
}

// One file written through the library and closed.
inline Outcome WriteFile(TvkStore_t store, const std::string &path, const std::string &data,
                         int flags = TVK_O_WRITE) {
    Ctx open(store);
    TvkIOContext_t stream = tvk_open(open, path.c_str(), flags, 0644, nullptr);
    if (stream == nullptr) {
        return open.outcome();
    }
    Outcome out;
    {
        Ctx w(store, stream);
        tvk_write(w, data.data(), data.size(), nullptr);
        out = w.outcome();
    }
    if (out.code == 0) {
        Ctx c(store, stream);
        tvk_close(c, nullptr);
        out = c.outcome();
    }
    tvk_freeIOContext(stream);
    return out;
}

// The whole content of a file, read with tvk_read until -1.
inline std::string ReadFile(TvkStore_t store, const std::string &path, Outcome *outcome = nullptr) {
    Ctx open(store);
    TvkIOContext_t stream = tvk_open(open, path.c_str(), TVK_O_READ, 0, nullptr);
    if (outcome != nullptr) {
        *outcome = open.outcome();
    }
    if (stream == nullptr) {
        return "<open failed>";
    }
    std::string data;
    char buf[4096];
    for (;;) {
        Ctx r(store, stream);
        int64_t n = tvk_read(r, buf, sizeof buf, nullptr);
        if (r.code() != 0) {
            if (outcome != nullptr) {
                *outcome = r.outcome();
            }
            break;
        }
        if (n == -1) {
            break;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    Ctx c(store, stream);
    tvk_close(c, nullptr);
    tvk_freeIOContext(stream);
    return data;
}

}  // namespace tvktest

#endif  // TEVRASDK_TESTS_TVK_TEST_UTIL_H
