/*
 * Turns a store URI into its scheme and a normalised root, and turns a caller's path into a
 * StorePath, the list of names below that root. AppendNormalised splits both kinds of text: empty
 * and "." names vanish, and ".." drops the last name but fails rather than climb above the start.
 * ResolveStorePath accepts a plain path, or a full URI of this same store that reaches its root or
 * below. StorePath then builds parents, children and text from its names.
 */
#include "store_path.h"

namespace tvk {

namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kMemScheme = "mem://";

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// "scheme://" at the start of a text: letters, digits, '+', '-', '.' after a
// leading letter (RFC 3986), then "://".
bool HasScheme(std::string_view s) {
    size_t colon = s.find("://");
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    for (size_t i = 0; i < colon; ++i) {
        char c = s[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && !(i > 0 && other)) {
            return false;
        }
    }
    return true;
}

std::string Join(const std::vector<std::string> &parts) {
    if (parts.empty()) {
        return "/";
    }
    std::string out;
    for (const auto &p : parts) {
        out += '/';
        out += p;
    }
    return out;
}

}  // namespace

bool AppendNormalised(std::string_view path, std::vector<std::string> *parts) {
    size_t i = 0;
    // The "<=" also visits the empty piece after a trailing slash, or of an empty path, which is
    // then skipped; "/a/./b/../c" leaves a and c, while "/.." fails.
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view part = path.substr(i, end - i);
        if (part == "..") {
            if (parts->empty()) {
                return false;
            }
            parts->pop_back();
        } else if (!part.empty() && part != ".") {
            parts->emplace_back(part);
        }
        i = end + 1;
    }
    return true;
}

Status ParseStoreUri(const char *uri, StoreUri *out) {
    if (uri == nullptr) {
        return InvalidArgument("store URI is NULL");
    }
    std::string_view text(uri);
    // The text is kept before any check, so the store's later messages still name a URI that
    // failed here.
    out->text = uri;
    if (StartsWith(text, kFileScheme)) {
        std::string_view dir = text.substr(kFileScheme.size());
        std::vector<std::string> parts;
        if (dir.empty() || dir[0] != '/' || !AppendNormalised(dir, &parts)) {
            return InvalidArgument(
                StrCat("invalid store URI '", text, "': expected file:///absolute/directory"));
        }
        out->scheme = Scheme::kFile;
        out->root = Join(parts);
        return Status::OK();
    }
    if (StartsWith(text, kMemScheme)) {
        std::string_view name = text.substr(kMemScheme.size());
        while (!name.empty() && name.back() == '/') {
            name.remove_suffix(1);
        }
        if (name.empty() || name.find('/') != std::string_view::npos) {
            return InvalidArgument(StrCat("invalid store URI '", text, "': expected mem://name"));
        }
        out->scheme = Scheme::kMemory;
        out->root = std::string(name);
        return Status::OK();
    }
    return InvalidArgument(StrCat("unsupported store URI '", text,
                                  "': expected file:///absolute/directory or mem://name"));
}

StorePath StorePath::Parent() const {
    // The parent of the root is the root itself.
    std::vector<std::string> parts(parts_.begin(), parts_.end() - (parts_.empty() ? 0 : 1));
    return StorePath(std::move(parts));
}

StorePath StorePath::Child(const std::string &name) const {
    std::vector<std::string> parts = parts_;
    parts.push_back(name);
    return StorePath(std::move(parts));
}

std::string StorePath::Text() const {
    return Join(parts_);
}

// A path contains itself and everything below it, compared name by name, so /a does not contain
// /ab.
bool StorePath::Contains(const StorePath &other) const {
    if (other.parts_.size() < parts_.size()) {
        return false;
    }
    for (size_t i = 0; i < parts_.size(); ++i) {
        if (parts_[i] != other.parts_[i]) {
            return false;
        }
    }
    return true;
}

Status ResolveStorePath(const StoreUri &uri, const char *path, StorePath *out) {
    if (path == nullptr) {
        return InvalidArgument("path is NULL");
    }
    std::string_view text(path);
    std::string_view below = text;
    if (HasScheme(text)) {
        // The full URI form: it must name this store's root or a path below it.
        std::vector<std::string> uriParts;
        bool sameScheme = false;
        if (uri.scheme == Scheme::kFile && StartsWith(text, kFileScheme)) {
            std::string_view dir = text.substr(kFileScheme.size());
            sameScheme = !dir.empty() && dir[0] == '/' && AppendNormalised(dir, &uriParts);
            std::vector<std::string> rootParts;
            // The root was built by Join, so it splits back into the same names; "/" gives none.
            AppendNormalised(uri.root, &rootParts);
            bool inside = sameScheme && uriParts.size() >= rootParts.size();
            for (size_t i = 0; inside && i < rootParts.size(); ++i) {
                inside = uriParts[i] == rootParts[i];
            }
            if (inside) {
                *out = StorePath(
                    std::vector<std::string>(uriParts.begin() + rootParts.size(), uriParts.end()));
                return Status::OK();
            }
        } else if (uri.scheme == Scheme::kMemory && StartsWith(text, kMemScheme)) {
            std::string_view rest = text.substr(kMemScheme.size());
            size_t slash = rest.find('/');
            // The text up to the first slash must equal the store's name exactly; with no slash,
            // substr takes the whole rest and the path is the root.
            if (rest.substr(0, slash) == uri.root) {
                below = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
                std::vector<std::string> parts;
                if (!AppendNormalised(below, &parts)) {
                    return InvalidArgument(StrCat("path '", text, "' leaves the store root"));
                }
                *out = StorePath(std::move(parts));
                return Status::OK();
            }
        }
        // A URI of the other scheme, of another root, or a file URI with ".." above "/" all end
        // here.
        return InvalidArgument(StrCat("path '", text, "' is not in the store ", uri.text));
    }
    std::vector<std::string> parts;
    // A plain path is read below the root whatever its leading slash: "a/b" and "/a/b" name the
    // same entry.
    if (!AppendNormalised(below, &parts)) {
        return InvalidArgument(StrCat("path '", text, "' leaves the store root"));
    }
    *out = StorePath(std::move(parts));
    return Status::OK();
}

}  // namespace tvk
