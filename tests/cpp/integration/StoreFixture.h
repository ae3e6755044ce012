// The fixture of the integration tests: the binding layer on our client
// library, once over a temporary local directory and once over a memory
// store of its own.
#ifndef INTEGRATION_STORE_FIXTURE_H
#define INTEGRATION_STORE_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TvkFileSystem.h"

enum class Backend { kLocal, kMemory };

inline std::string BackendName(const testing::TestParamInfo<Backend> &info) {
    return info.param == Backend::kLocal ? "Local" : "Memory";
}

// A fresh empty directory, removed with everything in it afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bindingXXXXXX").string();
        _path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    const std::string &path() const { return _path; }

private:
    std::string _path;
};

// Holds every thread that waits on it until it is opened; a completion
// that waits on one holds the worker it runs on.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(_mu);
        _open = true;
        _opened.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(_mu);
        _opened.wait(lock, [&] { return _open; });
    }

private:
    std::mutex _mu;
    std::condition_variable _opened;
    bool _open = false;
};

// The local file of a failpoint's "gate=" item: a call the failpoint hits
// waits until open() has made the file.
class FileGate {
public:
    // The failpoint item that waits for this gate.
    std::string item() const { return "gate=" + path(); }
    void open() const { std::ofstream(path()).put('\n'); }

private:
    std::string path() const { return _dir.path() + "/open"; }
    TempDir _dir;
};

// Polls `reached` until it holds, or a generous time has passed; whether it
// holds.
template <typename Predicate>
bool WaitUntil(Predicate reached) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reached()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Collects statuses from completions that run on library threads.
class Outcomes {
public:
    TvkStatusCallback callback() {
        return [this](TvkStatus status) {
            std::lock_guard<std::mutex> lock(_mu);
            _statuses.push_back(status);
            _threads.push_back(std::this_thread::get_id());
            _changed.notify_all();
        };
    }
    // Waits until `n` completions have arrived (or a generous time has passed).
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(_mu);
        return _changed.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return _statuses.size() >= n; });
    }
    std::vector<TvkStatus> statuses() {
        std::lock_guard<std::mutex> lock(_mu);
        return _statuses;
    }
    // The one completion of a single call, once it has arrived.
    TvkStatus Only() {
        if (!WaitFor(1)) {
            return TvkStatus(-1, "no completion");
        }
        std::vector<TvkStatus> all = statuses();
        EXPECT_EQ(all.size(), 1u) << "more than one completion";
        return all.front();
    }
    bool empty() {
        std::lock_guard<std::mutex> lock(_mu);
        return _statuses.empty();
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(_mu);
        return _threads;
    }

private:
    std::mutex _mu;
    std::condition_variable _changed;
    std::vector<TvkStatus> _statuses;
    std::vector<std::thread::id> _threads;
};

class StoreTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override { ASSERT_TRUE(Connect(fs, {}).ok()); }
    void TearDown() override { fs.destroy(); }

    // Connects `target` to this test's store with extra options.
    TvkStatus Connect(TvkFileSystem &target, const std::map<std::string, std::string> &options) {
        auto config = std::make_shared<TvkConfig>();
        config->setString("logger.appender", "none");
        config->setString("tvk.local.fsync", "false");
        for (const auto &[key, value] : options) {
            config->setString(key, value);
        }
        return target.init(uri, "tester", config);
    }

    // Writes `data` at `path` through a writer.
    void Put(const std::string &path, const std::string &data, bool append = false) {
        TvkWriterPtr writer;
        ASSERT_TRUE(fs.openWriter(path, &writer, append).ok());
        ASSERT_TRUE(writer->write(data).ok());
        ASSERT_TRUE(writer->close().ok());
    }

    // The whole content of `path`, read through a reader.
    std::string Get(const std::string &path) {
        TvkReaderPtr reader;
        TvkStatus status = fs.openReader(path, &reader);
        EXPECT_TRUE(status.ok()) << status;
        if (!status.ok()) {
            return "<unreadable>";
        }
        int64_t length = 0;
        EXPECT_TRUE(reader->getFileLength(&length).ok());
        std::string buffer(static_cast<size_t>(length), '\0');
        std::string_view view;
        EXPECT_TRUE(reader->read(buffer.size(), &view, buffer.data()).ok());
        EXPECT_TRUE(reader->close().ok());
        return std::string(view);
    }

    static std::string MemoryName() {
        static std::atomic<int> next{0};
        return "mem://binding-" + std::to_string(getpid()) + "-" + std::to_string(++next);
    }

    TempDir dir;
    const std::string uri = GetParam() == Backend::kLocal ? "file://" + dir.path() : MemoryName();
    TvkFileSystem fs;
};

#endif  // INTEGRATION_STORE_FIXTURE_H
