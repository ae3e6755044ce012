// Store URIs and store paths.
//
// A store URI names the root of a store: "file:///abs/dir" or "mem://name".
// An operation path names an entry below that root: "/a/b", "a/b" (taken
// from the root) or the full URI form of the same root ("file:///abs/dir/a",
// "mem://name/a"). Paths are normalised lexically (repeated '/', '.', '..');
// nothing may climb above the root, and nothing is percent-decoded.
#ifndef TEVRASDK_STORE_PATH_H
#define TEVRASDK_STORE_PATH_H

#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace tvk {

enum class Scheme { kFile, kMemory };

struct StoreUri {
    Scheme scheme = Scheme::kFile;
    std::string text;  // as given
    std::string root;  // file: the normalised absolute directory; mem: the name
};

// Parses a store URI; an unknown scheme or a malformed root is 3006 with a
// message naming the URI.
Status ParseStoreUri(const char *uri, StoreUri *out);

// A normalised path below a store root, as its components.
class StorePath {
public:
    StorePath() = default;
    explicit StorePath(std::vector<std::string> parts) : parts_(std::move(parts)) {}

    const std::vector<std::string> &parts() const { return parts_; }
    bool IsRoot() const { return parts_.empty(); }
    const std::string &Name() const { return parts_.back(); }  // not for the root
    StorePath Parent() const;
    StorePath Child(const std::string &name) const;
    // "/" for the root, else "/a/b".
    std::string Text() const;
    // True when `other` is this path or lies below it.
    bool Contains(const StorePath &other) const;

private:
    std::vector<std::string> parts_;
};

// Turns an operation path into a store path of the store `uri`; a path of
// another root or scheme, a '..' above the root or a NULL path is 3006.
Status ResolveStorePath(const StoreUri &uri, const char *path, StorePath *out);

// Appends the components of `path` to `parts` (the components of a directory
// below the root), resolving '.', '..' and repeated '/' lexically. Returns
// false when a '..' would climb above the root.
bool AppendNormalised(std::string_view path, std::vector<std::string> *parts);

}  // namespace tvk

#endif  // TEVRASDK_STORE_PATH_H
