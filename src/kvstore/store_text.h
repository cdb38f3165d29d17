#pragma once

// The text of a store file: one JSON object whose members are the store's values,
// written with two-space indentation, members in byte order of their keys.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kvstore/kv_store.h"
#include "kvstore/store_file.h"

namespace fenmarlo {

using StoredValues = std::map<std::string, StoredValuePtr, std::less<>>;

// Values reach the store nested at most json_max_depth deep in their own text, but
// the document holds them further down (a run's edge value, a node's data), and a
// collect node nests what it collected once more. A file the service wrote must
// load again, so its limit leaves room for that; it still bounds the recursion of
// the writers and copies that walk a loaded value.
inline constexpr std::size_t store_file_max_depth = 4 * json_max_depth;

// The values of a file's text, or nothing when it is not a JSON object. Members
// whose key has a reader are read by it (falling back to plain JSON where it
// declines); the others are plain JSON. The result is the same as reading the
// whole text as JSON, only without holding all of it as JSON at once.
std::optional<StoredValues> read_store_file_text(const StoreFileText& file, const StoredValueReaders& readers);

// The file's text for these values: json_pretty_text of the object of them all.
std::string store_file_text(const StoredValues& values);
// The same text handed to `write` piece by piece, so that only a piece of it is
// held at a time; the first failure of `write` ends it and is given back.
Result<void> write_store_file_text(
    const StoredValues& values, const std::function<Result<void>(std::string_view piece)>& write);

} // namespace fenmarlo
