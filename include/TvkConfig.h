// TvkConfig: the options of a connection, name to text, in byte order.
//
// Values are stored as text; typed getters parse on each call and typed
// setters format on each call. The map never fails its caller: an absent key
// yields the caller's default silently, an unparsable value yields the
// default and one diagnostic line on standard error. No lock: every user
// holds the Python interpreter lock while touching a shared map.
#ifndef TVK_CONFIG_H
#define TVK_CONFIG_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class TvkConfig {
public:
    TvkConfig() = default;
    explicit TvkConfig(std::map<std::string, std::string> &options);

    std::string getString(const std::string &key, const std::string &def) const;
    void setString(const std::string &key, const std::string &val);
    int64_t getInt64(const std::string &key, int64_t def) const;
    void setInt64(const std::string &key, int64_t val);
    int32_t getInt32(const std::string &key, int32_t def) const;
    void setInt32(const std::string &key, int32_t val);
    double getDouble(const std::string &key, double def) const;
    void setDouble(const std::string &key, double val);
    bool getBool(const std::string &key, bool def) const;
    void setBool(const std::string &key, bool val);
    bool contains(const std::string &key) const;
    // A separate copy of the whole map, in key order.
    std::map<std::string, std::string> getAll() const;

protected:
    std::map<std::string, std::string> _options;
};

using TvkConfigPtr = std::shared_ptr<TvkConfig>;

#endif  // TVK_CONFIG_H
