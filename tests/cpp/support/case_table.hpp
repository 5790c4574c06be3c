#pragma once

// Reads the case tables in tests/data, which pytest and the fuzz seed maker
// read too: a JSON array of flat objects whose values are integers, strings
// (bytes, one code point 0 to 255 each) and arrays of integer arrays
// (records). Just enough JSON for those files; anything else throws.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace bindelta::testing {

struct CaseValue {
    std::int64_t number = 0;
    std::vector<std::uint8_t> bytes;               // a string
    std::vector<std::vector<std::int64_t>> rows;   // an array of arrays
};

struct Case {
    std::map<std::string, CaseValue> fields;

    // The named field; throws when the case has none.
    const CaseValue& operator[](const std::string& key) const;
    std::string name() const;
};

// The cases of tests/data/FILE_NAME.
std::vector<Case> read_case_table(const std::string& file_name);

// A records field as records of a type with diff_len, extra_len and old_seek.
template <typename Record>
std::vector<Record> records_of(const CaseValue& value) {
    using Length = decltype(Record::diff_len);
    std::vector<Record> records;
    for (const auto& row : value.rows) {
        if (row.size() != 3) {
            throw std::runtime_error("a record has three members");
        }
        records.push_back({static_cast<Length>(row[0]), static_cast<Length>(row[1]),
                           static_cast<Length>(row[2])});
    }
    return records;
}

}  // namespace bindelta::testing
