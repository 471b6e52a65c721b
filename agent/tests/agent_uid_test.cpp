/*
 * Checks that both uid tests accept a whole text only, byte for byte: a table runs each text
 * through the two, and a change of case, an added blank, a missing or extra letter and an empty
 * text are all refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/AgentServer.h"

namespace Agent {
namespace {

TEST(AgentUid, OnlyTheExactTextsNameTheFirstGameAndTheClient) {
    EXPECT_STREQ(EmberwildUid(), "emberwild");
    struct Case {
        const char* uid;
        bool emberwild;
        bool emberwildOrClient;
    } cases[] = {
        {"emberwild", true, true},  {"client", false, true},      {"Emberwild", false, false},
        {"CLIENT", false, false},   {"emberwild ", false, false}, {" client", false, false},
        {"emberwil", false, false}, {"emberwildx", false, false}, {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsEmberwildUid(c.uid), c.emberwild) << '"' << c.uid << '"';
        EXPECT_EQ(IsEmberwildOrClientUid(std::string(c.uid)), c.emberwildOrClient) << '"' << c.uid << '"';
    }
    // A text with an embedded NUL is not the name it starts with.
    EXPECT_FALSE(IsEmberwildUid(std::string("emberwild\0x", 11)));
    // The length 7 keeps the NUL in the string; without it the text would be plain "client", which
    // is accepted.
    EXPECT_FALSE(IsEmberwildOrClientUid(std::string("client\0", 7)));
}

}  // namespace
}  // namespace Agent
