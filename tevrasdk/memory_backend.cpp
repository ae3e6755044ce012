/*
 * An in-process store keeps files and directories as a tree of shared nodes, one tree per name,
 * shared by every backend opened under that name for the life of the process. The tree's mutex
 * guards its shape and each node's metadata, while a second mutex per node guards a file's bytes,
 * so open streams can read or append with no tree lock held. A truncating writer buffers its bytes
 * and, at close, publishes a new node in one step under the tree lock. An appender writes straight
 * into the existing node, and a reader reads it in place.
 */
#include "memory_backend.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace tvk {

namespace {

// Wall-clock milliseconds since the Unix epoch, stored as both mtime and atime, so a clock stepped
// back shows up as older times.
int64_t NowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Memory stores give new entries the modes of a local store under the
// usual umask, whatever the process's own: new files 0644 and new
// directories 0755 when 0777 is asked for.
constexpr int kMemoryUmask = 022;

// One entry of the tree. Directories use `children` and files use `data`. Shared ownership lets a
// stream keep a file's node, and its bytes, alive after it is removed or replaced in the tree.
struct Node {
    explicit Node(int8_t t) : type(t) {}
    // Tears a subtree down from a list rather than through the destructors
    // of the children's children: a chain of directories may be far deeper
    // than the stack.
    ~Node() {
        // Example: dropping the last hold on a with the chain a/b/c moves b here. b is held only
        // by this list, so it hands c over as well. Each node then dies with no children left, so
        // no destructor recurses.
        std::vector<std::shared_ptr<Node>> doomed;
        Release(&doomed);
        while (!doomed.empty()) {
            std::shared_ptr<Node> node = std::move(doomed.back());
            doomed.pop_back();
            // Only a node nobody else holds gives its children up here; one
            // still held tears its subtree down when its last holder lets go.
            if (node.use_count() == 1) {
                node->Release(&doomed);
            }
        }
    }
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;

    const int8_t type;  // TVK_FILE_TYPE_DIRECTORY or TVK_FILE_TYPE_FILE
    // Guarded by the tree's mutex.
    int16_t perm = 0;
    std::string user;
    std::string group;
    std::map<std::string, std::shared_ptr<Node>> children;  // byte order of names
    // Atomic because MemoryAppender::Write stores mtime with no tree lock held, while Fill reads
    // it under the tree lock.
    std::atomic<int64_t> mtime{0};
    std::atomic<int64_t> atime{0};
    // The bytes of a file, guarded by dataMu.
    std::mutex dataMu;
    std::string data;

    bool IsDir() const { return type == TVK_FILE_TYPE_DIRECTORY; }
    // Moves the children to `out`.
    void Release(std::vector<std::shared_ptr<Node>> *out) {
        for (auto &entry : children) {
            out->push_back(std::move(entry.second));
        }
        children.clear();
    }
    // Takes dataMu because appenders grow `data` without the tree lock. Directories report 0
    // without locking.
    int64_t Length() {
        if (IsDir()) {
            return 0;
        }
        std::lock_guard<std::mutex> lock(dataMu);
        return static_cast<int64_t>(data.size());
    }
    // Sets both times to the same instant. Callers use it for new nodes and for a parent whose
    // entries changed.
    void Touch() {
        int64_t now = NowMillis();
        mtime.store(now);
        atime.store(now);
    }
};

struct Tree {
    std::mutex mu;
    std::shared_ptr<Node> root;
};

// Trees live as long as the process: the registry is never destroyed, so no
// store freed during static teardown can outlive it.
std::shared_ptr<Tree> TreeNamed(const std::string &name, const std::string &owner) {
    // Both are heap objects never deleted, so the registry survives static destruction and a tree
    // is never freed while the process runs.
    static std::mutex *mu = new std::mutex;
    static auto *trees = new std::map<std::string, std::shared_ptr<Tree>>;
    std::lock_guard<std::mutex> lock(*mu);
    // operator[] inserts an empty pointer for an unseen name, which is filled just below. So
    // `owner` only matters for the first open under a name; later opens under another user leave
    // the root as it was.
    auto &tree = (*trees)[name];
    if (!tree) {
        tree = std::make_shared<Tree>();
        tree->root = std::make_shared<Node>(TVK_FILE_TYPE_DIRECTORY);
        // 0777 & ~022 gives a root of 0755.
        tree->root->perm = static_cast<int16_t>(0777 & ~kMemoryUmask);
        tree->root->user = owner;
        tree->root->group = owner;
        tree->root->Touch();
    }
    return tree;
}

// The effective user's account name, or its numeric uid as text when the lookup fails or finds no
// entry, including when 16384 bytes are too few for the record.
std::string ProcessUser() {
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd *found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(geteuid());
}

class MemoryReader : public StreamFile {
public:
    MemoryReader(std::shared_ptr<Node> node, std::string path)
        : node_(std::move(node)), path_(std::move(path)) {}

    // Reads under dataMu, so it sees whole appends only. Example: with 10 bytes stored, offset 8
    // and n 5 give count 2; offset 12 gives 0.
    Status Pread(void *buf, uint64_t n, int64_t offset, int64_t *got) override {
        std::lock_guard<std::mutex> lock(node_->dataMu);
        uint64_t size = node_->data.size();
        uint64_t off = static_cast<uint64_t>(offset);
        uint64_t count = off >= size ? 0 : std::min<uint64_t>(n, size - off);
        if (count > 0) {
            std::memcpy(buf, node_->data.data() + off, count);
        }
        *got = static_cast<int64_t>(count);
        return Status::OK();
    }
    Status Size(int64_t *size) override {
        *size = node_->Length();
        return Status::OK();
    }
    Status Write(const void *, uint64_t) override {
        return InvalidArgument(StrCat(path_, ": stream is not open for writing"));
    }
    // Flushing a reader fails with the same message as writing to it.
    Status Flush() override { return Write(nullptr, 0); }
    Status Close() override { return Status::OK(); }

private:
    std::shared_ptr<Node> node_;
    std::string path_;
};

class MemoryBackend;

// What a truncating writer's file gets when it is published: the metadata
// of the file it replaces, or that of a new file.
struct NewFileMeta {
    int perm = 0;
    std::string user;
    std::string group;
};

// A truncating writer collects its bytes and puts them at its path at close.
class MemoryWriter : public StreamFile {
public:
    MemoryWriter(MemoryBackend *backend, StorePath path, NewFileMeta meta)
        : backend_(backend), path_(std::move(path)), meta_(std::move(meta)) {}

    Status Pread(void *, uint64_t, int64_t, int64_t *) override { return NotReader(); }
    Status Size(int64_t *) override { return NotReader(); }
    // The bytes are only buffered under mu_. Nobody sees them until Close hands them to Publish.
    Status Write(const void *data, uint64_t n) override {
        std::lock_guard<std::mutex> lock(mu_);
        bytes_.append(static_cast<const char *>(data), n);
        return Status::OK();
    }
    Status Flush() override { return Status::OK(); }
    Status Close() override;

private:
    Status NotReader() {
        return InvalidArgument(StrCat(path_.Text(), ": stream is not open for reading"));
    }

    MemoryBackend *backend_;  // outlives its streams: the store keeps it
    StorePath path_;
    NewFileMeta meta_;
    std::mutex mu_;
    std::string bytes_;
};

// An appending writer writes into the file's bytes at once.
class MemoryAppender : public StreamFile {
public:
    // Holds the node itself, so writes land in it even after the path is removed or replaced in
    // the tree.
    MemoryAppender(std::shared_ptr<Node> node, std::string path)
        : node_(std::move(node)), path_(std::move(path)) {}

    Status Pread(void *, uint64_t, int64_t, int64_t *) override { return NotReader(); }
    Status Size(int64_t *) override { return NotReader(); }
    Status Write(const void *data, uint64_t n) override {
        {
            std::lock_guard<std::mutex> lock(node_->dataMu);
            node_->data.append(static_cast<const char *>(data), n);
        }
        // Set after dataMu is released; atime is left as it was.
        node_->mtime.store(NowMillis());
        return Status::OK();
    }
    Status Flush() override { return Status::OK(); }
    Status Close() override { return Status::OK(); }

private:
    Status NotReader() {
        return InvalidArgument(StrCat(path_, ": stream is not open for reading"));
    }

    std::shared_ptr<Node> node_;
    std::string path_;
};

class MemoryBackend : public Backend {
public:
    MemoryBackend(std::shared_ptr<Tree> tree, std::string user)
        : tree_(std::move(tree)), user_(std::move(user)) {}

    // Entries that already exist as directories are passed over, so making an existing directory
    // succeeds even when `recursive` is false. An empty path (the root) returns OK at once.
    Status Mkdir(const StorePath &path, bool recursive, int mode) override {
        std::lock_guard<std::mutex> lock(tree_->mu);
        std::shared_ptr<Node> dir = tree_->root;
        const auto &parts = path.parts();
        for (size_t i = 0; i < parts.size(); ++i) {
            auto it = dir->children.find(parts[i]);
            if (it != dir->children.end()) {
                if (!it->second->IsDir()) {
                    return Status(TVK_EEXIST,
                                  StrCat("mkdir ", path.Text(), ": a file is in the way"));
                }
                dir = it->second;
                continue;
            }
            bool last = i + 1 == parts.size();
            // A missing directory that is not the last part is an error unless `recursive` is
            // true.
            if (!last && !recursive) {
                return ErrnoStatus(ENOENT, "mkdir", path.Text());
            }
            // Parents get search and write rights for their owner whatever `mode` says.
            dir = AddChild(dir.get(), parts[i], TVK_FILE_TYPE_DIRECTORY,
                           last ? (mode & 07777) : ((mode & 07777) | 0700));
        }
        return Status::OK();
    }

    Status Remove(const StorePath &path, bool recursive) override {
        std::lock_guard<std::mutex> lock(tree_->mu);
        Node *parent = nullptr;
        std::shared_ptr<Node> node;
        int err = FindWithParent(path, &parent, &node);
        if (err != 0) {
            return ErrnoStatus(err, "remove", path.Text());
        }
        // Non-recursive removal refuses only a directory that has entries; a file or an empty
        // directory goes.
        if (node->IsDir() && !node->children.empty() && !recursive) {
            return ErrnoStatus(ENOTEMPTY, "remove", path.Text());
        }
        // Dropping the parent's reference frees the subtree through ~Node's list, except for nodes
        // that streams still hold.
        parent->children.erase(path.Name());
        parent->Touch();
        return Status::OK();
    }

    Status Exists(const StorePath &path, bool *present) override {
        std::lock_guard<std::mutex> lock(tree_->mu);
        std::shared_ptr<Node> node;
        *present = FindNode(path, &node) == 0;
        return Status::OK();
    }

    Status Rename(const StorePath &from, const StorePath &to, Replace replace) override {
        // Built before the lock is taken, so no string work runs while the tree is locked.
        std::string both = StrCat(from.Text(), " to ", to.Text());
        std::lock_guard<std::mutex> lock(tree_->mu);
        Node *fromParent = nullptr;
        std::shared_ptr<Node> node;
        int err = FindWithParent(from, &fromParent, &node);
        if (err != 0) {
            return ErrnoStatus(err, "rename", both);
        }
        std::shared_ptr<Node> toParent;
        err = FindNode(to.Parent(), &toParent);
        if (err == 0 && !toParent->IsDir()) {
            err = ENOTDIR;
        }
        if (err != 0) {
            return ErrnoStatus(err, "rename", both);
        }
        auto existing = toParent->children.find(to.Name());
        if (existing != toParent->children.end() && replace == Replace::kRefused) {
            return ErrnoStatus(EEXIST, "rename", both);  // under the lock: nothing came between
        }
        if (existing != toParent->children.end()) {
            const Node &target = *existing->second;
            // Renaming an entry onto itself finds the very same node and changes nothing, not even
            // the times.
            if (existing->second == node) {
                return Status::OK();
            }
            // The type checks run only when the target name is taken: a directory may replace only
            // an empty directory, and a file only a file.
            if (node->IsDir() && !target.IsDir()) {
                return ErrnoStatus(ENOTDIR, "rename", both);
            }
            if (!node->IsDir() && target.IsDir()) {
                return ErrnoStatus(EISDIR, "rename", both);
            }
            if (target.IsDir() && !target.children.empty()) {
                return ErrnoStatus(ENOTEMPTY, "rename", both);
            }
        }
        // Erasing before inserting keeps the moved node alive through the local `node`. When both
        // names are the same entry, control has already returned above.
        fromParent->children.erase(from.Name());
        toParent->children[to.Name()] = node;
        fromParent->Touch();
        toParent->Touch();
        return Status::OK();
    }

    // A memory store holds no links: both readings of a path agree.
    Status Stat(const StorePath &path, LastLink, const char *op, EntryInfo *info) override {
        // The LastLink choice is ignored, since both readings meet the same node.
        std::lock_guard<std::mutex> lock(tree_->mu);
        std::shared_ptr<Node> node;
        int err = FindNode(path, &node);
        if (err != 0) {
            return ErrnoStatus(err, op, path.Text());
        }
        Fill(*node, path.Text(), info);
        return Status::OK();
    }

    Status Walk(const StorePath &path, bool recursive, const EntryVisitor &visit) override {
        // The tree lock is held across every call to `visit`, so the visitor must not call back
        // into this backend: the mutex is not recursive.
        std::lock_guard<std::mutex> lock(tree_->mu);
        std::shared_ptr<Node> node;
        int err = FindNode(path, &node);
        if (err == 0 && !node->IsDir()) {
            err = ENOTDIR;
        }
        if (err != 0) {
            return ErrnoStatus(err, "listDir", path.Text());
        }
        // The way down, as the position in each directory on it and the
        // length of the path text there; the tree lock keeps the maps still.
        struct Level {
            std::map<std::string, std::shared_ptr<Node>>::const_iterator next, end;
            size_t whereLen;
        };
        // For the root the text starts empty, so its entries read "/a" rather than "//a".
        std::string where = path.IsRoot() ? std::string() : path.Text();
        std::vector<Level> levels{{node->children.cbegin(), node->children.cend(), where.size()}};
        while (!levels.empty()) {
            // This reference is not used after the push_back below, which may move the vector's
            // elements.
            Level &level = levels.back();
            where.resize(level.whereLen);
            if (level.next == level.end) {
                levels.pop_back();
                continue;
            }
            // Visits in preorder, in byte order of names. Example: walking "/d" with a (holding x)
            // and b yields "/d/a", "/d/a/x", "/d/b".
            const auto &[name, child] = *level.next++;
            where += '/';
            where += name;
            EntryInfo info;
            // The path is given to `visit` separately, so the info's own path stays empty.
            Fill(*child, std::string(), &info);
            Status s = visit(where, std::move(info));
            // A failing visitor ends the walk, and its status is returned as is.
            if (!s.ok()) {
                return s;
            }
            if (recursive && child->IsDir()) {
                levels.push_back({child->children.cbegin(), child->children.cend(), where.size()});
            }
        }
        return Status::OK();
    }

    Status SetPermission(const StorePath &path, int perm) override {
        std::lock_guard<std::mutex> lock(tree_->mu);
        std::shared_ptr<Node> node;
        int err = FindNode(path, &node);
        if (err != 0) {
            return ErrnoStatus(err, "setPermission", path.Text());
        }
        // Only the mode bits are kept; unlike new entries, no umask applies here.
        node->perm = static_cast<int16_t>(perm & 07777);
        return Status::OK();
    }

    Status SetOwner(const StorePath &path, const std::string &user,
                    const std::string &group) override {
        std::lock_guard<std::mutex> lock(tree_->mu);
        std::shared_ptr<Node> node;
        int err = FindNode(path, &node);
        if (err != 0) {
            return ErrnoStatus(err, "setOwner", path.Text());
        }
        // An empty user or group leaves that field unchanged.
        if (!user.empty()) {
            node->user = user;
        }
        if (!group.empty()) {
            node->group = group;
        }
        return Status::OK();
    }

    Status Open(const StorePath &path, OpenMode mode, int perm, std::unique_ptr<StreamFile> *file,
                int64_t *size) override {
        std::lock_guard<std::mutex> lock(tree_->mu);
        std::shared_ptr<Node> node;
        // Readers get the node as it is now, and its length is taken at open.
        if (mode == OpenMode::kRead) {
            int err = FindNode(path, &node);
            if (err == 0 && node->IsDir()) {
                err = EISDIR;
            }
            if (err != 0) {
                return ErrnoStatus(err, "open", path.Text());
            }
            *size = node->Length();
            *file = std::make_unique<MemoryReader>(std::move(node), path.Text());
            return Status::OK();
        }
        if (path.IsRoot()) {
            return ErrnoStatus(EISDIR, "open", path.Text());
        }
        std::shared_ptr<Node> dir;
        // Missing parents are created here for both write modes, even though a truncating writer's
        // file appears only at close.
        Status s = MakeParents(path, &dir);
        if (!s.ok()) {
            return s;
        }
        auto it = dir->children.find(path.Name());
        if (it != dir->children.end() && it->second->IsDir()) {
            return ErrnoStatus(EISDIR, "open", path.Text());
        }
        if (mode == OpenMode::kWrite) {
            // A new file gets the requested mode less the memory umask. An existing file keeps its
            // own metadata once it is replaced.
            NewFileMeta meta{NewFileMode(perm) & ~kMemoryUmask, user_, user_};
            if (it != dir->children.end()) {
                // The new content takes the place of this file, and its metadata.
                meta = NewFileMeta{it->second->perm, it->second->user, it->second->group};
            }
            *size = 0;
            *file = std::make_unique<MemoryWriter>(this, path, std::move(meta));
            return Status::OK();
        }
        // An appender opens an existing file in place, or creates an empty one now. AddChild
        // applies the umask.
        node = it != dir->children.end()
                   ? it->second
                   : AddChild(dir.get(), path.Name(), TVK_FILE_TYPE_FILE, NewFileMode(perm));
        *size = node->Length();
        *file = std::make_unique<MemoryAppender>(std::move(node), path.Text());
        return Status::OK();
    }

    // Puts a truncating writer's bytes at its path in one step.
    Status Publish(const StorePath &path, const NewFileMeta &meta, std::string bytes) {
        // The parent is looked up again because it may have been removed or replaced since Open.
        // Its errors are reported under "close".
        std::lock_guard<std::mutex> lock(tree_->mu);
        std::shared_ptr<Node> dir;
        int err = FindNode(path.Parent(), &dir);
        if (err == 0 && !dir->IsDir()) {
            err = ENOTDIR;
        }
        if (err != 0) {
            return ErrnoStatus(err, "close", path.Text());
        }
        auto it = dir->children.find(path.Name());
        if (it != dir->children.end() && it->second->IsDir()) {
            return ErrnoStatus(EISDIR, "close", path.Text());
        }
        // Always a new node, so a reader that opened the old file keeps reading the old bytes.
        auto node = std::make_shared<Node>(TVK_FILE_TYPE_FILE);
        node->perm = static_cast<int16_t>(meta.perm & 07777);
        node->user = meta.user;
        node->group = meta.group;
        node->data = std::move(bytes);
        node->Touch();
        dir->children[path.Name()] = std::move(node);
        dir->Touch();
        return Status::OK();
    }

private:
    // The node at `path`, or ENOENT / ENOTDIR. Tree lock held.
    int FindNode(const StorePath &path, std::shared_ptr<Node> *out) {
        // An empty path yields the root. A file met before the last part gives ENOTDIR, and a
        // missing part gives ENOENT.
        std::shared_ptr<Node> node = tree_->root;
        for (const auto &part : path.parts()) {
            if (!node->IsDir()) {
                return ENOTDIR;
            }
            auto it = node->children.find(part);
            if (it == node->children.end()) {
                return ENOENT;
            }
            node = it->second;
        }
        *out = std::move(node);
        return 0;
    }

    // A node that is not the root, with its parent: 0, ENOENT or ENOTDIR.
    // Tree lock held.
    int FindWithParent(const StorePath &path, Node **parent, std::shared_ptr<Node> *node) {
        // Looks up the parent first so that a missing parent and a parent that is a file give
        // different errors from a missing name.
        std::shared_ptr<Node> dir;
        int err = FindNode(path.Parent(), &dir);
        if (err == 0 && !dir->IsDir()) {
            err = ENOTDIR;
        }
        if (err != 0) {
            return err;
        }
        auto it = dir->children.find(path.Name());
        if (it == dir->children.end()) {
            return ENOENT;
        }
        *node = it->second;
        *parent = dir.get();
        return 0;
    }

    // The parent directory of `path`, made where missing. Tree lock held.
    Status MakeParents(const StorePath &path, std::shared_ptr<Node> *out) {
        std::shared_ptr<Node> dir = tree_->root;
        const auto &parts = path.parts();
        // Stops before the last part, which Open handles itself. Parents made here get 0777 less
        // the umask: 0755.
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            auto it = dir->children.find(parts[i]);
            if (it == dir->children.end()) {
                dir = AddChild(dir.get(), parts[i], TVK_FILE_TYPE_DIRECTORY, 0777);
            } else if (!it->second->IsDir()) {
                return ErrnoStatus(ENOTDIR, "open", path.Text());
            } else {
                dir = it->second;
            }
        }
        *out = std::move(dir);
        return Status::OK();
    }

    // Overwrites any child already under `name`, so callers check for one first. The creating user
    // becomes both owner and group.
    std::shared_ptr<Node> AddChild(Node *dir, const std::string &name, int8_t type, int mode) {
        auto node = std::make_shared<Node>(type);
        node->perm = static_cast<int16_t>(mode & ~kMemoryUmask);
        node->user = user_;
        node->group = user_;
        node->Touch();
        dir->children[name] = node;
        dir->Touch();
        return node;
    }

    // Calls Length, which takes dataMu under the tree lock. Streams take only dataMu, never the
    // tree lock, so the two locks are always taken in this order.
    void Fill(Node &node, std::string path, EntryInfo *info) {
        info->path = std::move(path);
        info->user = node.user;
        info->group = node.group;
        info->type = node.type;
        info->perm = node.perm;
        info->length = node.Length();
        info->mtime = node.mtime.load();
        info->atime = node.atime.load();
    }

    std::shared_ptr<Tree> tree_;
    std::string user_;
};

Status MemoryWriter::Close() {
    std::string bytes;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Swapping the buffer out lets Publish run without mu_ held. Publish takes the tree lock,
        // so no writer lock is held alongside it.
        bytes.swap(bytes_);
    }
    return backend_->Publish(path_, meta_, std::move(bytes));
}

}  // namespace

std::unique_ptr<Backend> OpenMemoryBackend(const std::string &name, const std::string &user) {
    // An empty `user` falls back to the process's own user, who then owns the entries this backend
    // creates.
    std::string owner = user.empty() ? ProcessUser() : user;
    return std::make_unique<MemoryBackend>(TreeNamed(name, owner), owner);
}

}  // namespace tvk
