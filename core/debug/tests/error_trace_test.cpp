/*
 * Checks the error trace on one thread: nesting of texts, the entry and text limits, the tracing
 * switch and the queries. The fixture's tests post to the thread's own record, so tracing is
 * switched on and the trace emptied before and after each of them. The query test builds a
 * separate list with PushErrorTrace and must free it itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/debug/ThreadErrorState.h"

namespace Corvanth::Debug {
namespace {

class ErrorTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetErrorTracing(true);
        // Swapping in null frees whatever trace an earlier test left on this thread.
        SwapErrorTrace(nullptr);
    }
    void TearDown() override {
        SetErrorTracing(true);
        SwapErrorTrace(nullptr);
    }
};

// Builds the expected text of one entry: its own line followed by the previous entry's whole text.
std::string TextOf(int depth, int code, const std::string& message, const std::string& previous) {
    return "[" + std::to_string(depth) + "] err=" + std::to_string(code) + " text=" + message + "\n" +
           previous;
}

TEST_F(ErrorTraceTest, FirstPostsNestTheirTextsAndLeaveTheLastErrorAlone) {
    // Values that differ from the posted codes, so a post that overwrote either would show at the
    // end.
    SetLastError(11);
    SetSystemErrorCode(28);
    PostError(108, "open failed", 1);
    ErrorTraceEntry* head = GetErrorTrace();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->depth, 0);
    EXPECT_STREQ(head->text, "[0] err=108 text=open failed\n");
    EXPECT_STREQ(head->message, "open failed");
    EXPECT_EQ(head->code, 108);
    EXPECT_EQ(head->severity, 1);
    EXPECT_EQ(head->next, nullptr);

    PostError(8, nullptr, 4);
    EXPECT_EQ(GetErrorTrace(), head);  // the newest entry stays where it was
    // The same address now holds the second error; the first has moved to the entry behind it.
    EXPECT_EQ(head->depth, 1);
    EXPECT_STREQ(head->message, "");
    EXPECT_EQ(std::string(head->text), TextOf(1, 8, "", "[0] err=108 text=open failed\n"));
    ASSERT_NE(head->next, nullptr);
    EXPECT_STREQ(head->next->message, "open failed");
    EXPECT_EQ(head->next->depth, 0);

    EXPECT_EQ(GetLastError(), 11);
    EXPECT_EQ(GetSystemErrorCode(), 28);
}

// Posts get depths 0 to 19, and the walk from the head must meet 19 down to 4. The counter is one
// lower after the last step, hence the final 3.
TEST_F(ErrorTraceTest, TwentyPostsKeepTheSixteenNewest) {
    PostError(100, "m0", 0);
    ErrorTraceEntry* head = GetErrorTrace();
    for (int i = 1; i < 20; ++i)
        PostError(100 + i, ("m" + std::to_string(i)).c_str(), 0);
    EXPECT_EQ(GetErrorTrace(), head);

    int count = 0;
    int expectedDepth = 19;
    for (ErrorTraceEntry* e = head; e; e = e->next, ++count, --expectedDepth) {
        EXPECT_EQ(e->depth, expectedDepth);
        EXPECT_EQ(e->code, 100 + expectedDepth);
        EXPECT_EQ(std::string(e->message), "m" + std::to_string(expectedDepth));
        // Each text nests the text of the entry that was newest before it.
        const std::string previous = e->next ? e->next->text : "";
        // The entry's own line alone. The oldest kept entry has no next to compare with, so for it
        // just this beginning is checked.
        const std::string own = TextOf(e->depth, e->code, e->message, "");
        EXPECT_EQ(std::string(e->text).substr(0, own.size()), own);
        if (e->next) {
            EXPECT_EQ(std::string(e->text), own + previous);
        }
    }
    EXPECT_EQ(count, kMaxErrorTraceEntries);
    EXPECT_EQ(expectedDepth, 3);
    // The oldest kept entry still carries the texts of the dropped ones.
    ErrorTraceEntry* oldest = head;
    while (oldest->next)
        oldest = oldest->next;
    // Depth 0 was dropped as an entry, but its line was copied into each later text, and twenty
    // short lines stay far below the 4096-byte limit.
    EXPECT_NE(std::string(oldest->text).find("[0] err=100 text=m0\n"), std::string::npos);
}

// The first text has 3016 characters, so the second asks for 3000 + 3016 + 101 = 6117 bytes and
// gets 4096, which is 4095 characters and the terminator.
TEST_F(ErrorTraceTest, LongTextsAreCutButTheMessageIsKeptWhole) {
    const std::string big(3000, 'x');
    PostError(1, big.c_str(), 0);
    PostError(2, big.c_str(), 0);
    ErrorTraceEntry* head = GetErrorTrace();
    EXPECT_EQ(std::string(head->message), big);
    EXPECT_EQ(strlen(head->text), static_cast<size_t>(kMaxErrorTraceText - 1));
    // The cut takes the end, so the newest line's start survives: 15 characters of prefix and five
    // of the message.
    EXPECT_EQ(std::string(head->text).substr(0, 20), "[1] err=2 text=xxxxx");
}

TEST_F(ErrorTraceTest, SwitchedOffTracingChangesNothing) {
    PostError(1, "kept", 0);
    ErrorTraceEntry* head = GetErrorTrace();
    SetErrorTracing(false);
    PostError(2, "dropped", 0);
    // Null here does not mean that the list is gone: head is untouched and still owned by the
    // thread's record.
    EXPECT_EQ(PushErrorTrace(head, 3, "dropped", 0), nullptr);
    EXPECT_EQ(GetErrorTrace(), head);
    EXPECT_EQ(head->depth, 0);
    EXPECT_STREQ(head->message, "kept");
}

TEST(ErrorTraceQueries, MatchBySeverityCodeOrBoth) {
    // A trace of (code, severity), pushed oldest first.
    const int entries[][2] = {{5, 1}, {7, 1}, {5, 4}, {9, 0}, {5, 1}};
    // Five pushes stay under the limit, so nothing is dropped and an entry's depth equals its
    // index in entries.
    ErrorTraceEntry* trace = nullptr;
    for (const auto& e : entries)
        trace = PushErrorTrace(trace, e[0], "q", e[1]);
    ASSERT_NE(trace, nullptr);

    // Depths identify the entries, and comparing them as a sequence also checks the newest-first
    // order.
    auto depths = [](const ErrorTraceList& list) {
        std::vector<int> d;
        for (auto* e : list)
            d.push_back(e->depth);
        return d;
    };
    struct Case {
        const char* name;
        bool (*collect)(ErrorTraceEntry*, ErrorTraceList*);
        std::vector<int> depths;
    };
    // For example, code 5 with severity 1 fits indexes 0 and 4, so the expected depths are 4, then
    // 0.
    const Case cases[] = {
        {"code 5 severity 1",
         [](ErrorTraceEntry* t, ErrorTraceList* l) { return CollectErrorTrace(t, 1, 5, l); },
         {4, 0}},
        {"code 5 severity 9",
         [](ErrorTraceEntry* t, ErrorTraceList* l) { return CollectErrorTrace(t, 9, 5, l); },
         {}},
        {"severity 1",
         [](ErrorTraceEntry* t, ErrorTraceList* l) { return CollectErrorTraceBySeverity(t, 1, l); },
         {4, 1, 0}},
        {"severity 3",
         [](ErrorTraceEntry* t, ErrorTraceList* l) { return CollectErrorTraceBySeverity(t, 3, l); },
         {}},
        {"code 5",
         [](ErrorTraceEntry* t, ErrorTraceList* l) { return CollectErrorTraceByCode(t, 5, l); },
         {4, 2, 0}},
        {"code 6",
         [](ErrorTraceEntry* t, ErrorTraceList* l) { return CollectErrorTraceByCode(t, 6, l); },
         {}},
        {"for-each code 5 severity 4",
         [](ErrorTraceEntry* t, ErrorTraceList* l) {
             // The list travels as the untyped user value, which CollectErrorTraceEntry casts back
             // to ErrorTraceList.
             return ForEachErrorTrace(t, 4, 5, CollectErrorTraceEntry, l);
         },
         {2}},
        {"for-each severity 0",
         [](ErrorTraceEntry* t, ErrorTraceList* l) {
             return ForEachErrorTraceBySeverity(t, 0, CollectErrorTraceEntry, l);
         },
         {3}},
        {"for-each code 7",
         [](ErrorTraceEntry* t, ErrorTraceList* l) {
             return ForEachErrorTraceByCode(t, 7, CollectErrorTraceEntry, l);
         },
         {1}},
    };
    for (const Case& c : cases) {
        ErrorTraceList list;
        // The answer must be true exactly when a match is expected.
        EXPECT_EQ(c.collect(trace, &list), !c.depths.empty()) << c.name;
        EXPECT_EQ(depths(list), c.depths) << c.name;
    }
    EXPECT_TRUE(HasErrorTraceCode(trace, 9));
    EXPECT_FALSE(HasErrorTraceCode(trace, 10));
    EXPECT_TRUE(ForEachErrorTraceByCode(trace, 9, nullptr, nullptr));  // no callback: only the answer
    // A null trace is an empty list, so nothing matches.
    EXPECT_FALSE(HasErrorTraceCode(nullptr, 9));
    FreeErrorTrace(trace);
}

}  // namespace
}  // namespace Corvanth::Debug
