/*
 * Parses a small subset of JSON by recursive descent and returns each case as a map from field
 * name to value. The file is read whole into a string, and one cursor moves forward over it
 * without backing up, so the parsing functions must run in the order of the text. Tables, objects
 * and rows share one list routine that handles brackets and commas. A parse error throws, so a
 * caller never gets a partial table.
 */
#include "support/case_table.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace bindelta::testing {

namespace {

class Reader {
public:
    explicit Reader(std::string text) : text_(std::move(text)) {}

    std::vector<Case> table() {
        std::vector<Case> cases;
        items('[', ']', [&] { cases.push_back(object()); });
        skip_space();
        if (at_ != text_.size()) {
            fail("text after the table");
        }
        return cases;
    }

private:
    Case object() {
        Case c;
        items('{', '}', [&] {
            const std::vector<std::uint8_t> key = string();
            expect(':');
            // A key that occurs twice in one object keeps the later value.
            c.fields[std::string(key.begin(), key.end())] = value();
        });
        return c;
    }

    // The first character picks the kind, and only the matching member is filled; the others stay
    // zero or empty, and nothing records which kind was read. Words such as true or null end up in
    // number(), which rejects them.
    CaseValue value() {
        CaseValue v;
        skip_space();
        if (peek() == '"') {
            v.bytes = string();
        } else if (peek() == '[') {
            items('[', ']', [&] { v.rows.push_back(numbers()); });
        } else {
            v.number = number();
        }
        return v;
    }

    std::vector<std::int64_t> numbers() {
        std::vector<std::int64_t> row;
        items('[', ']', [&] { row.push_back(number()); });
        return row;
    }

    std::int64_t number() {
        skip_space();
        const std::size_t start = at_;
        if (peek() == '-') {
            ++at_;
        }
        while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
            ++at_;
        }
        if (at_ == start) {
            fail("a number expected");
        }
        // Only whole numbers are consumed: for 1.5 this returns 1, and the caller then throws at
        // the dot, where it wants a comma or bracket. Values beyond 64 bits make stoll throw.
        return std::stoll(text_.substr(start, at_ - start));
    }

    // Whitespace is skipped before the opening quote only; inside, next() keeps every character.
    std::vector<std::uint8_t> string() {
        expect('"');
        std::vector<std::uint8_t> out;
        while (true) {
            const char c = next();
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out.push_back(static_cast<std::uint8_t>(c));
                continue;
            }
            const char escape = next();
            switch (escape) {
            case '"': case '\\': case '/': out.push_back(static_cast<std::uint8_t>(escape)); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::string hex;
                for (int i = 0; i < 4; ++i) {
                    hex.push_back(next());
                }
                const unsigned long code = std::stoul(hex, nullptr, 16);
                if (code > 0xFF) {
                    fail("a byte string holds code points up to 255 only");
                }
                out.push_back(static_cast<std::uint8_t>(code));
                break;
            }
            default: fail("unknown escape");
            }
        }
    }

    // A bracketed list, each item read by read_item.
    template <typename ReadItem>
    void items(char open, char close, ReadItem read_item) {
        expect(open);
        // Handles the empty list, since the loop below reads an item first. After a comma another
        // item is required, so [1,] throws.
        if (take(close)) {
            return;
        }
        do {
            read_item();
        } while (take(','));
        expect(close);
    }

    void skip_space() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) {
            ++at_;
        }
    }
    // The '\0' at the end matches none of the characters the parser looks for, so callers need no
    // separate end check.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    char next() {
        if (at_ >= text_.size()) {
            fail("unexpected end");
        }
        return text_[at_++];
    }
    // Leading whitespace is consumed even when the character does not match.
    bool take(char c) {
        skip_space();
        if (peek() != c) {
            return false;
        }
        ++at_;
        return true;
    }
    void expect(char c) {
        if (!take(c)) {
            fail(std::string("'") + c + "' expected");
        }
    }
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("case table, offset " + std::to_string(at_) + ": " + what);
    }

    std::string text_;
    std::size_t at_ = 0;
};

}  // namespace

const CaseValue& Case::operator[](const std::string& key) const {
    // Uses find because the map's own operator[] would insert an empty value and cannot be called
    // on a const map.
    const auto found = fields.find(key);
    if (found == fields.end()) {
        throw std::runtime_error("case has no field " + key);
    }
    return found->second;
}

std::string Case::name() const {
    const auto& bytes = (*this)["name"].bytes;
    return {bytes.begin(), bytes.end()};
}

std::vector<Case> read_case_table(const std::string& file_name) {
    const std::string path = std::string(BINDELTA_TEST_DATA_DIR) + "/" + file_name;
    // Binary mode keeps the offsets in error messages equal to byte offsets in the file.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot open " + path);
    }
    return Reader(std::string(std::istreambuf_iterator<char>(file), {})).table();
}

}  // namespace bindelta::testing
