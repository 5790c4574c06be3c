/*
 * Drives a patch walk record by record and compares its status, the number of records applied and
 * the output bytes with a table of cases read from a file. The walk helper owns the output buffer
 * and stops at the first record that fails, so the end check runs only after every record was
 * accepted. A separate test looks at the raw buffer, which the helper does not expose on failure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "delta/patch_walk.hpp"
#include "support/case_table.hpp"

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
    // A negative new_size is clamped for the allocation only and still reaches PatchWalk
    // unchanged. The extra byte keeps the vector non-empty, so data() points at real storage even
    // when new_size is 0.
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
    // A failure in the end check reports all records as applied, which tells it apart from a
    // record that was refused. The output is empty on any failure, so partly written bytes are not
    // compared.
    return {status, records.size(), status == WalkStatus::ok ? out : Bytes{}};
}

WalkStatus status_named(const std::vector<std::uint8_t>& name) {
    const std::string outcome(name.begin(), name.end());
    if (outcome == "ok") {
        return WalkStatus::ok;
    }
    return outcome == "overflow" ? WalkStatus::overflow : WalkStatus::underflow;
}

TEST(PatchWalk, Cases) {
    const auto cases = bindelta::testing::read_case_table("patch_walks.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name());
        const auto records = bindelta::testing::records_of<Record>(c["records"]);
        const auto got = walk(c["old"].bytes, c["new_size"].number, records, c["diff"].bytes,
                              c["extra"].bytes);
        EXPECT_EQ(got.status, status_named(c["outcome"].bytes));
        EXPECT_EQ(got.failed_record, static_cast<std::size_t>(c["applied"].number));
        EXPECT_EQ(got.output, c["output"].bytes);
    }
}

TEST(PatchWalk, FailingRecordWritesNothing) {
    Bytes out(4, 0xEE);
    const Bytes diff_block{1, 1};
    const Bytes extra_block{2};
    // The two diff bytes would fit, but two extra bytes bring the record to four against a new
    // size of three, and the extra block holds only one. The buffer must stay untouched, including
    // the part the diff bytes would fill.
    PatchWalk patch({}, 3, diff_block, extra_block, out.data());
    EXPECT_EQ(patch.apply(2, 2, 0), WalkStatus::overflow);
    EXPECT_EQ(out, Bytes(4, 0xEE));
}

}  // namespace
