// The status every failing core function reports: cause, message, bound.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "busrover/log/status.h"

using namespace busrover;

// Every helper answers false whatever it records, and the message is formatted like printf, so
// 64ull prints as "block at offset 64".
TEST(Status, FailSetsCauseAndTextAndAnswersFalse) {
    Status status;
    EXPECT_TRUE(status.ok());
    EXPECT_FALSE(status_fail(&status, Cause::Damaged, "block at offset %llu", 64ull));
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.cause, Cause::Damaged);
    EXPECT_STREQ(status.message, "block at offset 64");
    // Only status_limit names a setting; other failures leave it null.
    EXPECT_EQ(status.setting, nullptr);

    // A later failure replaces it, a bound included.
    EXPECT_FALSE(status_limit(&status, "max_nesting", "nested deeper than %d", 16));
    EXPECT_EQ(status.cause, Cause::Limit);
    EXPECT_STREQ(status.setting, "max_nesting");
    EXPECT_STREQ(status.message, "nested deeper than 16");
    EXPECT_FALSE(status_fail(&status, Cause::Io, "disk full"));
    // A plain failure after a limit clears the setting, so an old bound never stays attached to a
    // different cause.
    EXPECT_EQ(status.setting, nullptr);

    status_clear(&status);
    EXPECT_TRUE(status.ok());
    // Clearing also empties the message to "", not just the cause.
    EXPECT_STREQ(status.message, "");
}

// status_fail_once leaves an existing failure alone, so the earliest cause and message win.
TEST(Status, FailOnceKeepsTheFirstCause) {
    Status status;
    EXPECT_FALSE(status_fail_once(&status, Cause::Unsupported, "first"));
    EXPECT_FALSE(status_fail_once(&status, Cause::Damaged, "second"));
    EXPECT_EQ(status.cause, Cause::Unsupported);
    EXPECT_STREQ(status.message, "first");
}

TEST(Status, AbsentStatusIsAllowedAndLongTextIsCut) {
    // A null status is accepted by every helper, which still answers false and records nothing.
    EXPECT_FALSE(status_fail(nullptr, Cause::Damaged, "nothing to set"));
    EXPECT_FALSE(status_fail_once(nullptr, Cause::Damaged, "nothing to set"));
    EXPECT_FALSE(status_limit(nullptr, "max_expansion", "nothing to set"));
    status_clear(nullptr);

    const std::string long_text(1000, 'x');
    Status status;
    status_fail(&status, Cause::Damaged, "%s", long_text.c_str());
    // The message is cut to fit its buffer: 1000 'x' become kStatusMessageCapacity - 1 characters,
    // leaving room for the terminating zero.
    EXPECT_EQ(std::strlen(status.message), kStatusMessageCapacity - 1);
}

TEST(Status, EveryCauseHasItsName) {
    const std::pair<Cause, const char*> names[] = {
        {Cause::Ok, "Ok"},
        {Cause::Damaged, "Damaged"},
        {Cause::Unsupported, "Unsupported"},
        {Cause::NoPassword, "NoPassword"},
        {Cause::WrongPassword, "WrongPassword"},
        {Cause::Limit, "Limit"},
        {Cause::OutOfMemory, "OutOfMemory"},
        {Cause::Interrupted, "Interrupted"},
        {Cause::CallerFailed, "CallerFailed"},
        {Cause::Io, "Io"},
        {Cause::Invalid, "Invalid"},
    };
    for (const auto& [cause, name] : names) EXPECT_STREQ(cause_name(cause), name);
    // A value outside the enumeration, such as 200, gets the name "Unknown".
    EXPECT_STREQ(cause_name(static_cast<Cause>(200)), "Unknown");
}
