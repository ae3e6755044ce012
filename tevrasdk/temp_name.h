// The names of writers' temporary files: ".<name>.tvk-<pid>-<16 hex>.tmp"
// beside the file they will replace. The pattern is recognised as well as
// made here, so that listings and content summaries can leave out a
// temporary that a killed writer left behind, and so that no caller can
// create or rename an entry into a name of that shape.
#ifndef TEVRASDK_TEMP_NAME_H
#define TEVRASDK_TEMP_NAME_H

#include <string>
#include <string_view>

namespace tvk {

// A fresh temporary name for `leaf` (unique with O_EXCL retries); at most
// 255 bytes, however long `leaf` is.
std::string WriterTempName(const std::string &leaf);

// True when `name` has the shape of a writer's temporary name.
bool IsWriterTempName(std::string_view name);

}  // namespace tvk

#endif  // TEVRASDK_TEMP_NAME_H
