// A small JSON reader for the tests: enough to read back what the image
// tool's --json writes (objects, arrays, strings, integers, true, false,
// null). It throws std::runtime_error on anything it cannot read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace json {

struct value {
    enum class kind { null, boolean, number, string, array, object };
    kind type = kind::null;
    bool flag = false;
    std::int64_t number = 0;
    std::string text;
    std::vector<value> items;
    std::map<std::string, value> members;

    // The member of an object; throws when there is none.
    const value& operator[](const std::string& key) const;
    bool is_null() const { return type == kind::null; }
};

// Parses one JSON document; trailing white space is allowed, nothing else.
value parse(const std::string& text);

} // namespace json
