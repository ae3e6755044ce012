// TvkStatus: the one result type of the binding layer.
//
// Every binding-layer operation returns a TvkStatus by value and never
// throws: code 0 is success, anything else is a failure with a message.
// Messages are built by streaming the builder's arguments one after another,
// with nothing between them (callers pass their own separators).
#ifndef TVK_STATUS_H
#define TVK_STATUS_H

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

class TvkStatus {
public:
    // Codes that the binding layer itself assigns; any other non-zero code is
    // the client library's own, passed through unchanged.
    static constexpr int32_t kInitError = 1000;
    static constexpr int32_t kNotFound = 3001;
    static constexpr int32_t kIOError = 3005;

    TvkStatus() = default;
    TvkStatus(int32_t code, std::string msg) : _errCode(code), _errMsg(std::move(msg)) {}
    TvkStatus(int32_t code, const char *msg) : _errCode(code), _errMsg(msg ? msg : "") {}
    TvkStatus(const TvkStatus &) = default;
    TvkStatus &operator=(const TvkStatus &) = default;
    TvkStatus(TvkStatus &&) = default;
    TvkStatus &operator=(TvkStatus &&) = default;
    virtual ~TvkStatus() = default;

    bool ok() const { return _errCode == 0; }
    int32_t code() const { return _errCode; }
    const std::string &errMsg() const { return _errMsg; }

    // Kept for callers that prefer these spellings; same state as above.
    bool hasErr() const { return !ok(); }
    bool isOk() const { return ok(); }
    void clear() {
        _errCode = 0;
        _errMsg.clear();
    }
    void setErrCode(int code) { _errCode = code; }
    int getErrCode() const { return _errCode; }
    void setErrMsg(const std::string &msg) { _errMsg = msg; }
    const std::string &getErrMsg() const { return _errMsg; }

    static TvkStatus OK() { return TvkStatus(); }

    template <typename... Args>
    static TvkStatus InitError(Args... args) {
        return TvkStatus(kInitError, concat("init failed ", args...));
    }
    template <typename... Args>
    static TvkStatus NotFound(Args... args) {
        return TvkStatus(kNotFound, concat(args...));
    }
    template <typename... Args>
    static TvkStatus IOError(Args... args) {
        return TvkStatus(kIOError, concat(args...));
    }
    template <typename... Args>
    static TvkStatus InternalError(int code, Args... args) {
        return TvkStatus(code, concat(args...));
    }

    template <typename... Args>
    static std::string concat(const Args &...args) {
        std::ostringstream out;
        (void)(out << ... << args);
        return out.str();
    }

    friend std::ostream &operator<<(std::ostream &out, const TvkStatus &status) {
        return out << "code: " << status._errCode << " msg: " << status._errMsg;
    }

    // Public on purpose: callers read and set the fields directly, as they
    // always could; the accessors above are the preferred way.
    uint64_t _tid = 0;
    int32_t _errCode = 0;
    std::string _errMsg;
};

// How a read that reaches the end of the file before its count ends: code
// 3005 and a message that begins with this text.
inline constexpr std::string_view kTvkEndOfDataPrefix = "EOF reached, ";

// Whether `status` is that end of the file rather than a failure. Every
// other read status begins with its own prefix, so a library message that
// mentions "EOF" (in a path, say) never passes for the end.
inline bool TvkIsEndOfData(const TvkStatus &status) {
    return status.code() == TvkStatus::kIOError &&
           std::string_view(status.errMsg()).substr(0, kTvkEndOfDataPrefix.size()) ==
               kTvkEndOfDataPrefix;
}

#endif  // TVK_STATUS_H
