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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TvkFileSystem.h"

enum class Backend { kLocal, kMemory };

inline std::string BackendName(const testing::TestParamInfo<Backend> &info) {
    return info.param == Backend::kLocal ? "Local" : "Memory";
}

using testsupport::FileGate;
using testsupport::Gate;
using testsupport::TempDir;
using testsupport::WaitUntil;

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
        return target.init(uri, "tester", Config(options));
    }

    // The options of this test's connections, with `options` added.
    std::shared_ptr<TvkConfig> Config(const std::map<std::string, std::string> &options = {}) {
        auto config = std::make_shared<TvkConfig>();
        config->setString("logger.appender", "none");
        config->setString("logger.dir", logs.path());
        config->setString("tvk.local.fsync", "false");
        for (const auto &[key, value] : options) {
            config->setString(key, value);
        }
        return config;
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

    // Submits through `submit` a call whose completion, after `record`,
    // holds its worker until `gate` opens; returns the call once the worker
    // is held, so that on a store of one worker the calls after it queue.
    TvkTaskPtr HoldWorker(const std::function<TvkTaskPtr(TvkStatusCallback)> &submit,
                          TvkStatusCallback record = [](TvkStatus) {}) {
        TvkTaskPtr task = submit([this, record](TvkStatus status) {
            record(status);
            gate.Hold();
        });
        EXPECT_TRUE(task);
        if (task) {
            gate.WaitHeld();
        }
        return task;
    }

    // Destroys `target` while its worker is held. Destroy cancels the queued
    // calls first, so the gate opens once `outcomes` holds `n` completions
    // (or its wait gives up); destroy then waits for the held call.
    TvkStatus DestroyHeld(TvkFileSystem &target, Outcomes &outcomes, size_t n) {
        std::thread opener([&] {
            outcomes.WaitFor(n);
            gate.Open();
        });
        TvkStatus destroyed = target.destroy();
        opener.join();
        return destroyed;
    }

    static std::string MemoryName() {
        static std::atomic<int> next{0};
        return "mem://binding-" + std::to_string(getpid()) + "-" + std::to_string(++next);
    }

    Gate gate;  // holds a worker for HoldWorker
    TempDir dir;
    TempDir logs;  // the binding layer logs every store to a file: not the user's own
    const std::string uri = GetParam() == Backend::kLocal ? "file://" + dir.path() : MemoryName();
    TvkFileSystem fs;
};

#endif  // INTEGRATION_STORE_FIXTURE_H
