// Connects a TvkFileSystem to a fresh local directory store and reports what
// happened: the smallest program that exercises the whole native stack.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "TvkConfig.h"
#include "TvkFileSystem.h"

int main() {
    char dir[] = "/tmp/davadar-example-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string uri = std::string("file://") + dir;
    const char *user = std::getenv("USER");

    auto config = std::make_shared<TvkConfig>();
    TvkFileSystem fs;
    TvkStatus status = fs.init(uri, user ? user : "", config);
    std::printf("connect %s: code %d%s%s\n", uri.c_str(), status.code(), status.ok() ? "" : ", ",
                status.errMsg().c_str());
    if (!status.ok()) {
        return 1;
    }
    status = fs.exists("/");
    std::printf("exists /: code %d\n", status.code());
    status = fs.destroy();
    std::printf("disconnect: code %d\n", status.code());
    return status.ok() ? 0 : 1;
}
