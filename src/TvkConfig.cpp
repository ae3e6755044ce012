// The option map: text in, text out, typed views parsed on every read.
//
// The parsers never fail their caller: text that does not parse, or parses
// to a value the type cannot hold, yields the caller's default and one line
// on standard error, so a bad option shows up without stopping anything.
#include "TvkConfig.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// One line, no key name: the text is printed up to its first zero byte.
void Diagnose(const char *message, const char *str) {
    std::fprintf(stderr, "%s%s\n", message, str);
    std::fflush(stderr);
}

// strtol/strtoll/strtod report through errno and the stop position; these
// three checks are common to every numeric parser.
bool ParseFailed(const char *end) {
    return errno == EINVAL || *end != '\0';
}

int32_t StrToInt32(const char *str, int32_t def) {
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(str, &end, 0);
    if (ParseFailed(end)) {
        Diagnose("Invalid int32_t type: ", str);
        return def;
    }
    if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        Diagnose("Underflow/Overflow int32_t type: ", str);
        return def;
    }
    return static_cast<int32_t>(value);
}

int64_t StrToInt64(const char *str, int64_t def) {
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(str, &end, 0);
    if (ParseFailed(end)) {
        Diagnose("Invalid int64_t type: ", str);
        return def;
    }
    if (errno == ERANGE) {
        Diagnose("Underflow/Overflow int64_t type: ", str);
        return def;
    }
    return static_cast<int64_t>(value);
}

bool StrToBool(const char *str, bool def) {
    if (strcasecmp(str, "true") == 0 || std::strcmp(str, "1") == 0) {
        return true;
    }
    if (strcasecmp(str, "false") == 0 || std::strcmp(str, "0") == 0) {
        return false;
    }
    Diagnose("Invalid bool type: ", str);
    return def;
}

double StrToDouble(const char *str, double def) {
    errno = 0;
    char *end = nullptr;
    double value = std::strtod(str, &end);
    if (ParseFailed(end)) {
        Diagnose("Invalid double type: ", str);
        return def;
    }
    if (errno == ERANGE || std::isinf(value)) {
        Diagnose("Underflow/Overflow double type: ", str);
        return def;
    }
    return value;
}

}  // namespace

TvkConfig::TvkConfig(std::map<std::string, std::string> &options) : _options(options) {}

std::string TvkConfig::getString(const std::string &key, const std::string &def) const {
    auto it = _options.find(key);
    return it == _options.end() ? def : it->second;
}

void TvkConfig::setString(const std::string &key, const std::string &val) {
    _options[key] = val;
}

int64_t TvkConfig::getInt64(const std::string &key, int64_t def) const {
    auto it = _options.find(key);
    return it == _options.end() ? def : StrToInt64(it->second.c_str(), def);
}

void TvkConfig::setInt64(const std::string &key, int64_t val) {
    _options[key] = std::to_string(val);
}

int32_t TvkConfig::getInt32(const std::string &key, int32_t def) const {
    auto it = _options.find(key);
    return it == _options.end() ? def : StrToInt32(it->second.c_str(), def);
}

void TvkConfig::setInt32(const std::string &key, int32_t val) {
    _options[key] = std::to_string(val);
}

double TvkConfig::getDouble(const std::string &key, double def) const {
    auto it = _options.find(key);
    return it == _options.end() ? def : StrToDouble(it->second.c_str(), def);
}

// std::to_string(double) is "%f": six decimals, no exponent, every integer
// digit written out.
void TvkConfig::setDouble(const std::string &key, double val) {
    _options[key] = std::to_string(val);
}

bool TvkConfig::getBool(const std::string &key, bool def) const {
    auto it = _options.find(key);
    return it == _options.end() ? def : StrToBool(it->second.c_str(), def);
}

void TvkConfig::setBool(const std::string &key, bool val) {
    _options[key] = val ? "1" : "0";
}

bool TvkConfig::contains(const std::string &key) const {
    return _options.count(key) != 0;
}

std::map<std::string, std::string> TvkConfig::getAll() const {
    return _options;
}
