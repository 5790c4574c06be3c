#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "delta/patch_walk.hpp"

namespace {

using bindelta::PatchWalk;
using bindelta::Position;
using bindelta::WalkStatus;
using Bytes = std::vector<std::uint8_t>;

struct Record {
    Position diff_len;
    Position extra_len;
    Position old_seek;
};

struct Outcome {
    WalkStatus status;
    std::size_t failed_record;  // records applied before the failure
    Bytes output;
};

// Walks the records the way the module does: stop at the first failing one,
// then the end check decides.
Outcome walk(const Bytes& old, std::int64_t new_size, const std::vector<Record>& records,
             const Bytes& diff_block, const Bytes& extra_block) {
    Bytes out(static_cast<std::size_t>(std::max<std::int64_t>(new_size, 0)) + 1, 0xEE);
    PatchWalk patch(old, new_size, diff_block, extra_block, out.data());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto status = patch.apply(records[i].diff_len, records[i].extra_len, records[i].old_seek);
        if (status != WalkStatus::ok) {
            return {status, i, {}};
        }
    }
    const auto status = patch.finish();
    out.resize(static_cast<std::size_t>(std::max<std::int64_t>(new_size, 0)));
    return {status, records.size(), status == WalkStatus::ok ? out : Bytes{}};
}

Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

struct WalkCase {
    const char* name;
    Bytes old;
    std::int64_t new_size;
    std::vector<Record> records;
    Bytes diff_block;
    Bytes extra_block;
    WalkStatus status;
    std::size_t failed_record;
    Bytes output;
};

TEST(PatchWalk, Cases) {
    const WalkCase cases[] = {
        {"empty delta", {}, 0, {}, {}, {}, WalkStatus::ok, 0, {}},
        {"add and extra", {0x10, 0x20, 0x30}, 5, {{3, 2, 0}}, {1, 2, 0xFF}, {'A', 'B'},
         WalkStatus::ok, 1, {0x11, 0x22, 0x2F, 'A', 'B'}},
        {"negative old index copies diff byte", {5, 6}, 3, {{0, 0, -1}, {3, 0, 0}}, {1, 1, 1}, {},
         WalkStatus::ok, 2, {1, 6, 7}},
        {"seek back rereads old", text("abcdef"), 12, {{6, 0, -6}, {6, 0, 0}}, Bytes(12, 0), {},
         WalkStatus::ok, 2, text("abcdefabcdef")},
        {"run past old end copies diff bytes", {1}, 3, {{3, 0, 0}}, {1, 2, 3}, {}, WalkStatus::ok, 1,
         {2, 2, 3}},
        {"empty old is a plain copy", {}, 2, {{2, 0, 0}}, {9, 8}, {}, WalkStatus::ok, 1, {9, 8}},
        {"old position wraps past int32 max", {7, 7}, 2, {{0, 0, INT32_MAX}, {0, 0, 1}, {0, 0, INT32_MAX},
         {0, 0, 1}, {0, 0, 0}, {2, 0, 0}}, {1, 1}, {}, WalkStatus::ok, 6, {8, 8}},
        {"run from negative old indices into the old bytes", {3, 4}, 4, {{0, 0, -2}, {4, 0, 0}},
         {1, 1, 1, 1}, {}, WalkStatus::ok, 2, {1, 1, 4, 5}},
        {"run wrapping past int32 max stays outside", {3, 4}, 4, {{0, 0, INT32_MAX - 1}, {4, 0, 0}},
         {1, 1, 1, 1}, {}, WalkStatus::ok, 2, {1, 1, 1, 1}},
        {"seek only", {1}, 0, {{0, 0, 12345}}, {}, {}, WalkStatus::ok, 1, {}},
        {"run ends exactly at new_size", {0, 0, 0}, 3, {{3, 0, 0}}, {1, 2, 3}, {}, WalkStatus::ok, 1,
         {1, 2, 3}},
        {"diff run past new_size", {0, 0, 0}, 2, {{3, 0, 0}}, {1, 2, 3}, {}, WalkStatus::overflow, 0, {}},
        {"diff run past diff block", {}, 3, {{3, 0, 0}}, {1, 2}, {}, WalkStatus::overflow, 0, {}},
        {"extra run past new_size", {}, 2, {{1, 2, 0}}, {1}, {2, 3}, WalkStatus::overflow, 0, {}},
        {"extra run past extra block", {}, 3, {{0, 3, 0}}, {}, {1, 2}, WalkStatus::overflow, 0, {}},
        {"negative diff_len", {}, 0, {{-1, 0, 0}}, {}, {}, WalkStatus::overflow, 0, {}},
        {"negative extra_len", {}, 0, {{0, -1, 0}}, {}, {}, WalkStatus::overflow, 0, {}},
        {"second record overflows", {}, 1, {{0, 1, 0}, {1, 0, 0}}, {}, {9}, WalkStatus::overflow, 1, {}},
        {"short of new_size", {}, 2, {{0, 1, 0}}, {}, {9}, WalkStatus::underflow, 1, {}},
        {"diff block left over", {}, 0, {}, {1}, {}, WalkStatus::underflow, 0, {}},
        {"extra block left over", {}, 1, {{0, 1, 0}}, {}, {1, 2}, WalkStatus::underflow, 1, {}},
        {"new_size -1, no records", {}, -1, {}, {}, {}, WalkStatus::underflow, 0, {}},
        {"new_size -1, empty record", {}, -1, {{0, 0, 0}}, {}, {}, WalkStatus::overflow, 0, {}},
    };
    for (const auto& c : cases) {
        const auto got = walk(c.old, c.new_size, c.records, c.diff_block, c.extra_block);
        EXPECT_EQ(got.status, c.status) << c.name;
        EXPECT_EQ(got.failed_record, c.failed_record) << c.name;
        EXPECT_EQ(got.output, c.output) << c.name;
    }
}

TEST(PatchWalk, FailingRecordWritesNothing) {
    Bytes out(4, 0xEE);
    const Bytes diff_block{1, 1};
    const Bytes extra_block{2};
    PatchWalk patch({}, 3, diff_block, extra_block, out.data());
    EXPECT_EQ(patch.apply(2, 2, 0), WalkStatus::overflow);
    EXPECT_EQ(out, Bytes(4, 0xEE));
}

}  // namespace
