// bench_binding: what the binding layer and the client library cost over
// plain system calls on the same local files.
//
// Every figure is the best of several rounds, and each comparison runs its
// baseline in the same process, on the same file, with the same request
// size, alternating the two sides round by round so that drift in the page
// cache or the machine's load falls on both. Ratios are binding/baseline
// for throughput (higher is better) and baseline/binding for per-call
// costs, so every ratio reads "fraction of the plain system call's speed".
//
// Usage: bench_binding [--size-mib N] [--rounds N] [--meta-iters N] [--dir D]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TvkConfig.h"
#include "TvkFileInfo.h"
#include "TvkFileSystem.h"
#include "TvkStatus.h"

namespace {

// One mebibyte. It is the size of the source buffer and the scratch buffer, and the largest
// request any row uses.
constexpr size_t kMiB = size_t{1} << 20;

// Defaults for each setting; ParseArgs overrides them from the command line and rejects zero or
// negative counts.
struct Options {
    size_t sizeMiB = 256;
    int rounds = 5;
    long metaIters = 200000;
    std::string parent = "/tmp";
};

// Reports the failure on stderr and ends the process with status 1. Callers rely on it never
// returning.
[[noreturn]] void Die(const std::string &what) {
    std::fprintf(stderr, "bench_binding: %s\n", what.c_str());
    std::exit(1);
}

// Formats a store status as its numeric code followed by its message, for error text.
std::string Describe(const TvkStatus &status) {
    return std::to_string(status.code()) + " " + status.errMsg();
}

// Turns any non-ok status from the binding into a fatal error labelled with `what`.
void Check(const TvkStatus &status, const std::string &what) {
    if (!status.ok()) {
        Die(what + ": " + Describe(status));
    }
}

// Wall time of one call of `body` on the monotonic clock. The time includes the cost of calling
// through std::function.
double Seconds(const std::function<void()> &body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One comparison: the best time of each side over `rounds` alternating
// rounds. `prepare` runs untimed before every timed side (removing what the
// previous round wrote, for instance).
struct Best {
    // Both fields start far above any real time, so the first round's measurement always replaces
    // them through std::min.
    double baseline = 1e300;
    double binding = 1e300;
};

// Runs each side `rounds` times, so there are 2 * rounds timed calls and 2 * rounds calls of
// `prepare`, and keeps each side's minimum. With rounds = 2 the order is baseline, binding, then
// binding, baseline.
Best Compare(int rounds, const std::function<void()> &prepare,
             const std::function<void()> &baseline, const std::function<void()> &binding) {
    Best best;
    for (int round = 0; round < rounds; ++round) {
        // Alternate which side goes first, so neither always inherits the
        // other's leftovers.
        for (int side = 0; side < 2; ++side) {
            // Baseline runs first when round + side is even. Round 0 therefore starts with
            // baseline, round 1 with binding, and so on.
            bool baselineNow = (round + side) % 2 == 0;
            prepare();
            double t = Seconds(baselineNow ? baseline : binding);
            // A reference to the side's best time, so one std::min serves both sides.
            double &slot = baselineNow ? best.baseline : best.binding;
            slot = std::min(slot, t);
        }
    }
    return best;
}

// One printed line of the results table. ThroughputRow and PerCallRow fill it from a Best.
struct Row {
    std::string name;
    std::string unit;
    double baseline;  // throughput in MiB/s, or per-call time in ns
    double binding;
    // The ratio is binding/baseline for throughput rows and baseline/binding for per-call rows, so
    // in both a value below 1.0 means the binding is slower.
    double ratio;   // fraction of the baseline's speed
    double target;  // 0 when there is none
};

// Prints a header, a dashed rule, one line per row and a legend. Columns are padded to the same
// widths as the header.
void PrintTable(const std::vector<Row> &rows) {
    std::printf("\n%-34s %14s %14s %8s %8s\n", "measurement", "baseline", "binding", "ratio",
                "target");
    std::printf("%-34s %14s %14s %8s %8s\n", std::string(34, '-').c_str(),
                std::string(14, '-').c_str(), std::string(14, '-').c_str(),
                std::string(8, '-').c_str(), std::string(8, '-').c_str());
    for (const Row &row : rows) {
        char base[32];
        char bind[32];
        // Values longer than the 32-byte buffer are cut off by snprintf rather than overflowing
        // it.
        std::snprintf(base, sizeof base, "%.1f %s", row.baseline, row.unit.c_str());
        std::snprintf(bind, sizeof bind, "%.1f %s", row.binding, row.unit.c_str());
        // Rows without a target (target 0) show "-".
        char target[16] = "-";
        if (row.target > 0) {
            // A ratio below the target gets a trailing '!'. For example, ratio 0.85 against target
            // 0.9 prints ">=0.90!".
            std::snprintf(target, sizeof target, ">=%.2f%s", row.target,
                          row.ratio >= row.target ? "" : "!");
        }
        std::printf("%-34s %14s %14s %8.3f %8s\n", row.name.c_str(), base, bind, row.ratio, target);
    }
    std::printf(
        "\nratio: binding's speed as a fraction of the baseline's (1.0 = as fast;\n"
        "for the per-call rows, baseline ns / binding ns). '!' marks a missed target.\n");
}

// Walks argv in flag/value pairs. Any unknown flag, or a flag at the end with no value, ends the
// program.
Options ParseArgs(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the next argument as this flag's value by advancing i, so the outer loop skips
        // past it.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Die("missing value after " + arg);
            }
            return argv[++i];
        };
        if (arg == "--size-mib") {
            options.sizeMiB = std::stoul(value());
        } else if (arg == "--rounds") {
            options.rounds = std::stoi(value());
        } else if (arg == "--meta-iters") {
            options.metaIters = std::stol(value());
        } else if (arg == "--dir") {
            options.parent = value();
        } else {
            Die("unknown argument " + arg +
                " (use --size-mib N, --rounds N, --meta-iters N, --dir D)");
        }
    }
    // Zero or negative counts would give empty loops and divisions by zero in the row builders, so
    // they are refused here.
    if (options.sizeMiB == 0 || options.rounds <= 0 || options.metaIters <= 0) {
        Die("sizes, rounds and iterations must be positive");
    }
    return options;
}

class Bench {
public:
    // Creates a fresh directory under the parent from a mkdtemp pattern, fills the 1 MiB source
    // buffer and opens the store at that directory. mkdtemp rewrites the trailing XXXXXX in place,
    // so the pattern is copied into a writable, NUL-terminated vector first. The store's
    // tvk.local.fsync option is set to false; the plain write side never calls fsync either.
    explicit Bench(const Options &options)
        : _options(options), _bytes(options.sizeMiB * kMiB), _buffer(kMiB) {
        std::string pattern = _options.parent + "/bench_binding.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) {
            Die("mkdtemp " + pattern + ": " + std::strerror(errno));
        }
        _root = name.data();
        // Data that does not compress or dedupe to anything special.
        uint64_t x = 0x9e3779b97f4a7c15ULL;
        // Fills the buffer with the low byte of each successive xorshift state.
        for (char &c : _buffer) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        auto config = std::make_shared<TvkConfig>();
        config->setString("tvk.local.fsync", "false");
        Check(_fs.init("file://" + _root, "", config), "init");
    }

    // Shuts the store down before removing the files it used. rmdir only succeeds if the three
    // known files were the only ones left.
    ~Bench() {
        _fs.destroy();
        for (const char *name : {"/data", "/plain.out", "/binding.out"}) {
            ::unlink((_root + name).c_str());
        }
        ::rmdir(_root.c_str());
    }

    // CreateData must run before any row, because the read and metadata rows expect /data to exist
    // with exactly _bytes bytes.
    void Run() {
        std::printf("store file://%s, file %zu MiB, best of %d rounds, %ld metadata calls\n",
                    _root.c_str(), _options.sizeMiB, _options.rounds, _options.metaIters);
        CreateData();
        std::vector<Row> rows;
        rows.push_back(ReadRow(kMiB));
        rows.push_back(ReadRow(64 * 1024));
        rows.push_back(WriteRow(kMiB));
        rows.push_back(ExistsRow());
        rows.push_back(FileInfoRow());
        PrintTable(rows);
    }

private:
    // The absolute local path of a store-relative name, for the system-call side. The binding side
    // uses the name itself.
    std::string Local(const char *name) const { return _root + name; }

    // Writes sizeMiB copies of the 1 MiB buffer, so the file holds exactly _bytes bytes.
    void CreateData() {
        int fd = ::open(Local("/data").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            Die("create data: " + std::string(std::strerror(errno)));
        }
        for (size_t done = 0; done < _bytes; done += kMiB) {
            if (::write(fd, _buffer.data(), kMiB) != static_cast<ssize_t>(kMiB)) {
                Die("write data: " + std::string(std::strerror(errno)));
            }
        }
        ::close(fd);
        // Warm the page cache through both paths, so neither side pays the
        // first read from disk.
        PlainRead(kMiB);
        BindingRead(kMiB);
    }

    // Reads the whole file in `request`-sized preads. `request` must not exceed the 1 MiB scratch
    // buffer.
    void PlainRead(size_t request) {
        int fd = ::open(Local("/data").c_str(), O_RDONLY);
        if (fd < 0) {
            Die("open data: " + std::string(std::strerror(errno)));
        }
        char *scratch = _scratch.data();
        size_t total = 0;
        for (;;) {
            // The offset comes from the running total, so the descriptor's file position is never
            // used.
            ssize_t r = ::pread(fd, scratch, request, static_cast<off_t>(total));
            if (r < 0) {
                Die("pread: " + std::string(std::strerror(errno)));
            }
            // pread returns 0 only at end of file, which ends the loop.
            if (r == 0) {
                break;
            }
            total += static_cast<size_t>(r);
        }
        ::close(fd);
        // Guards against the file changing size, which would make the rows compare different
        // amounts of data.
        if (total != _bytes) {
            Die("plain read short: " + std::to_string(total));
        }
    }

    // Reads the whole file through the binding's reader into the same scratch buffer. The loop
    // ends either on a non-ok status once every byte has arrived, or as soon as the total reaches
    // _bytes.
    void BindingRead(size_t request) {
        TvkReaderPtr reader;
        Check(_fs.openReader("/data", &reader), "openReader");
        char *scratch = _scratch.data();
        size_t total = 0;
        for (;;) {
            std::string_view got;
            TvkStatus status = reader->read(request, &got, scratch);
            // Counted before the status check, because the last non-ok read can still carry bytes
            // in `got`.
            total += got.size();
            if (!status.ok()) {
                // The end of the file arrives as an I/O status with the
                // bytes before it in the view; anything else is a failure.
                if (total != _bytes) {
                    Die("binding read: " + Describe(status));
                }
                break;
            }
            // Stopping here saves the extra read that would only report end of file.
            if (total == _bytes) {
                break;
            }
        }
        Check(reader->close(), "reader close");
        if (total != _bytes) {
            Die("binding read short: " + std::to_string(total));
        }
    }

    // Writes _bytes bytes in `piece`-sized writes from the source buffer. `piece` must divide
    // _bytes and be at most 1 MiB.
    void PlainWrite(size_t piece) {
        int fd = ::open(Local("/plain.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            Die("open plain.out: " + std::string(std::strerror(errno)));
        }
        for (size_t done = 0; done < _bytes; done += piece) {
            if (::write(fd, _buffer.data(), piece) != static_cast<ssize_t>(piece)) {
                Die("write plain.out: " + std::string(std::strerror(errno)));
            }
        }
        // The close result is checked too, because a write error can surface only at close.
        if (::close(fd) != 0) {
            Die("close plain.out: " + std::string(std::strerror(errno)));
        }
    }

    // Mirrors PlainWrite through the binding's writer. Each call hands over a view of the first
    // `piece` bytes of the same buffer.
    void BindingWrite(size_t piece) {
        TvkWriterPtr writer;
        Check(_fs.openWriter("/binding.out", &writer), "openWriter");
        for (size_t done = 0; done < _bytes; done += piece) {
            Check(writer->write(std::string_view(_buffer.data(), piece)), "write");
        }
        Check(writer->close(), "writer close");
    }

    // Reads change nothing on disk, so there is nothing to prepare between sides.
    Row ReadRow(size_t request) {
        Best best = Compare(
            _options.rounds, [] {}, [&] { PlainRead(request); }, [&] { BindingRead(request); });
        return ThroughputRow("read " + SizeName(request) + " (pread loop)", best, 0.9);
    }

    Row WriteRow(size_t piece) {
        // Each side starts from no file: neither pays for dropping the
        // previous round's pages inside its timed region.
        auto clear = [&] {
            ::unlink(Local("/plain.out").c_str());
            ::unlink(Local("/binding.out").c_str());
        };
        Best best = Compare(
            _options.rounds, clear, [&] { PlainWrite(piece); }, [&] { BindingWrite(piece); });
        // Leaves no output files behind for the later rows.
        clear();
        return ThroughputRow("write " + SizeName(piece) + " (write loop)", best, 0.9);
    }

    // Both sides make metaIters metadata calls on /data. The binding side dies unless every exists
    // call returns an ok status.
    Row ExistsRow() {
        const std::string local = Local("/data");
        Best best = Compare(
            _options.rounds, [] {},
            [&] {
                struct stat st;
                for (long i = 0; i < _options.metaIters; ++i) {
                    if (::stat(local.c_str(), &st) != 0) {
                        Die("stat: " + std::string(std::strerror(errno)));
                    }
                }
            },
            [&] {
                const std::string path = "/data";
                for (long i = 0; i < _options.metaIters; ++i) {
                    Check(_fs.exists(path), "exists");
                }
            });
        return PerCallRow("exists (stat)", best);
    }

    // Both sides check the reported size on each call, so each does the same work per call.
    Row FileInfoRow() {
        const std::string local = Local("/data");
        Best best = Compare(
            _options.rounds, [] {},
            [&] {
                struct stat st;
                for (long i = 0; i < _options.metaIters; ++i) {
                    if (::stat(local.c_str(), &st) != 0 ||
                        static_cast<size_t>(st.st_size) != _bytes) {
                        Die("stat data");
                    }
                }
            },
            [&] {
                const std::string path = "/data";
                for (long i = 0; i < _options.metaIters; ++i) {
                    TvkFileInfo info;
                    Check(_fs.getFileInfo(path, &info), "getFileInfo");
                    if (static_cast<size_t>(info.getLength()) != _bytes) {
                        Die("getFileInfo length");
                    }
                }
            });
        return PerCallRow("getFileInfo (stat)", best);
    }

    // Divides the file size by each side's best time. For example, 256 MiB in 0.100 s baseline is
    // 2560 MiB/s, and in 0.125 s binding is 2048 MiB/s, giving a ratio of 0.8.
    Row ThroughputRow(const std::string &name, const Best &best, double target) const {
        double mib = static_cast<double>(_bytes) / kMiB;
        double base = mib / best.baseline;
        double bind = mib / best.binding;
        return {name, "MiB/s", base, bind, bind / base, target};
    }

    // Gives the time per call in ns. For example, 200000 calls in 0.100 s is 500 ns and in 0.125 s
    // is 625 ns, giving a ratio of 500/625 = 0.8.
    Row PerCallRow(const std::string &name, const Best &best) const {
        double calls = static_cast<double>(_options.metaIters);
        double base = best.baseline * 1e9 / calls;
        double bind = best.binding * 1e9 / calls;
        return {name, "ns", base, bind, base / bind, 0};
    }

    static std::string SizeName(size_t n) {
        // 1048576 gives "1 MiB" and 65536 gives "64 KiB". Sizes below 1 KiB would print "0 KiB".
        return n >= kMiB ? std::to_string(n / kMiB) + " MiB" : std::to_string(n / 1024) + " KiB";
    }

    Options _options;
    // The file size in bytes, sizeMiB * kMiB, which is always a whole number of MiB.
    size_t _bytes;
    // The 1 MiB source of every write, filled once in the constructor.
    std::vector<char> _buffer;
    // The destination of every read. Its 1 MiB size caps the read request size.
    std::vector<char> _scratch = std::vector<char>(kMiB);
    std::string _root;
    TvkFileSystem _fs;
};

}  // namespace

// Parses options, builds the benchmark and runs it. The Bench destructor removes the files when
// main returns.
int main(int argc, char **argv) {
    Options options = ParseArgs(argc, argv);
    Bench bench(options);
    bench.Run();
    return 0;
}
