/*
 * Checks which writes a ProtobufSink takes and the exact bytes it then encodes, without any
 * network traffic. Factories make a new sink for each case, because fields stay set once written.
 * The writes go through the Sink interface, and Encoded serialises the result and turns it into
 * hex text for comparison. A write that the message does not know shows up as missing bytes, not
 * as an error.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "BootstrapperAnalytics/ProtobufSink.h"

namespace zta::analytics {
namespace {

// The sinks need a URL to be built, but nothing is dispatched in these tests, so no request goes
// to it.
const char kUrl[] = "http://127.0.0.1:3724/submit/ZNTV_APP";

using MakeSink = std::function<boost::shared_ptr<ProtobufSinkDispatcher>()>;

template <typename T>
MakeSink Maker() {
    // Returns a factory, not a sink, so every call yields a new and empty one. The common base
    // pointer lets sinks of different message types share one map.
    return [] { return boost::make_shared<ProtobufSink<T>>(kUrl); };
}

// The five sinks by message name.
const std::map<std::string, MakeSink>& Sinks() {
    // The keys are the message names without the "ZNTV.BI." prefix. Tests put that prefix in front
    // of a key to get the expected type, so a key must match its message exactly.
    static const std::map<std::string, MakeSink> sinks = {
        {"SessionGenerate", Maker<ZNTV::BI::SessionGenerate>()},
        {"BootstrapperSelfPatch", Maker<ZNTV::BI::BootstrapperSelfPatch>()},
        {"BootstrapperInstallReport", Maker<ZNTV::BI::BootstrapperInstallReport>()},
        {"BootstrapperSession", Maker<ZNTV::BI::BootstrapperSession>()},
        {"BootstrapperError", Maker<ZNTV::BI::BootstrapperError>()},
    };
    return sinks;
}

std::string Hex(const std::string& bytes) {
    std::string hex;
    // The byte must be unsigned: as a negative char, 0x89 would be widened and printed as
    // FFFFFF89.
    for (unsigned char c : bytes) {
        // Room for a space, two digits and the closing null. The first byte gets no space, so the
        // text has none at its start.
        char two[4];
        std::snprintf(two, sizeof two, "%s%02X", hex.empty() ? "" : " ", c);
        hex += two;
    }
    return hex;
}

// The encoding a sink writes, with the length it reports checked against it.
std::string Encoded(ProtobufSinkDispatcher& sink) {
    std::stringstream stream;
    // Starts at -1 so that a sink which leaves the length unset fails the check below, even for an
    // empty message, whose right length is 0.
    int size = -1;
    EXPECT_TRUE(sink.Serialize(stream, size));
    const std::string bytes = stream.str();
    EXPECT_EQ(size, static_cast<int>(bytes.size()));
    return Hex(bytes);
}

using Write = std::function<void(Sink&)>;
// These helpers return a write to be carried out later on a sink. The lambda copies its values but
// keeps just the pointer to the name, which is fine for the string literals used here.
Write I32(const char* name, int32_t v) {
    return [=](Sink& s) { s.PutInt32({name, v}); };
}
Write U64(const char* name, uint64_t v) {
    return [=](Sink& s) { s.PutUInt64({name, v}); };
}
Write Bool(const char* name, bool v) {
    return [=](Sink& s) { s.PutBool({name, v}); };
}
Write Str(const char* name, const char* v) {
    return [=](Sink& s) { s.PutString({name, v}); };
}
// The one helper without a field name, because a sink takes the session id from the Context and
// ignores it when put by name.
Write SessionId(uint64_t id) {
    return [=](Sink& s) {
        Context context;
        context.session_id = id;
        s.PutContext(context);
    };
}

TEST(ProtobufSink, InstallReportGoldenEncodesToItsTwentySixBytes) {
    // Read as tag and value: 08 is field 1, and B9 60 is 57 + 96 * 128 = 12345. 1A 0F announces a
    // string of 15 bytes, "install-landing". The closing 30 00 is the setup flag: false was set
    // explicitly, so it is written.
    const char kGolden[] = "08 B9 60 10 01 1A 0F 69 6E 73 74 61 6C 6C 2D 6C 61 6E 64 69 6E 67 20 05 30 00";
    ZNTV::BI::BootstrapperInstallReport message;
    message.set_session_id(12345);
    message.set_timestamp(1);
    message.set_step("install-landing");
    message.set_retail_agent_version(5);
    message.set_is_bootstapper_setup(false);
    EXPECT_EQ(Hex(message.SerializeAsString()), kGolden);

    // The same message, as the install-report event writes it (beta unknown).
    ProtobufSink<ZNTV::BI::BootstrapperInstallReport> sink(kUrl);
    // The beta version of -1 leaves its field unset, so no tag 28 appears between 20 05 and 30 00.
    // The session id and the timestamp are put last yet come first in the bytes, which follow the
    // field numbers.
    sink.PutString({"step", "install-landing"})
        .PutInt32({"retail_agent_version", 5})
        .PutInt32({"beta_agent_version", -1})
        .PutBool({"is_bootstapper_setup", false});
    SessionId(12345)(sink);
    sink.PutUInt64({"timestamp", 1});
    EXPECT_EQ(Encoded(sink), kGolden);
}

TEST(ProtobufSink, UntouchedSinkIsAnEmptyValidMessageOfItsOwnType) {
    // Nothing has been put, so even fields with a default value are absent: the encoding has no
    // bytes and the text form no lines. Both logging flags are off until settings are applied.
    for (const auto& [name, make] : Sinks()) {
        boost::shared_ptr<ProtobufSinkDispatcher> sink = make();
        EXPECT_TRUE(sink->IsInitialized()) << name;
        EXPECT_EQ(Encoded(*sink), "") << name;
        EXPECT_EQ(sink->GetMessageType(), "ZNTV.BI." + name);
        EXPECT_EQ(sink->GetDebugString(), "") << name;
        EXPECT_FALSE(sink->LogPacket()) << name;
        EXPECT_FALSE(sink->LogResponse()) << name;
    }
}

// Every write goes through the Sink interface, as an event's logger makes it.
TEST(ProtobufSink, TakesExactlyTheFieldsItsMessageKnowsByNameAndKind) {
    // A name must match exactly, case included, and the kind of the call must match the field;
    // otherwise the write is dropped silently. Versions show the encoding well: 2696 becomes 88
    // 15, since 8 + 21 * 128 = 2696. A negative int32 such as -2 is extended to 64 bits and takes
    // ten bytes.
    const struct {
        const char* sink;
        const char* what;
        // Carried out in order on one sink, so a later write to the same field replaces the
        // earlier value, apart from a version of -1, which is skipped.
        std::vector<Write> writes;
        // Hex as Encoded gives it; an empty text means that no write was taken. An empty string
        // that was put is different: it counts as present and gives 1A 00.
        const char* encoded;
    } kCases[] = {
        {"SessionGenerate", "its fields", {U64("timestamp", 7), Str("uuid", "u")}, "10 07 1A 01 75"},
        {"SessionGenerate", "session_id by name", {U64("session_id", 9)}, ""},
        {"SessionGenerate", "a session id of 0 from the context", {SessionId(0)}, "08 00"},
        {"SessionGenerate",
         "the context's session id, then one by name",
         {SessionId(3), U64("session_id", 9)},
         "08 03"},
        {"SessionGenerate", "names compare with case", {Str("UUID", "u"), U64("Timestamp", 1)}, ""},
        {"SessionGenerate", "timestamp as an int32", {I32("timestamp", 7)}, ""},
        {"BootstrapperSelfPatch",
         "its fields",
         {Str("mfil_url", "m"), I32("old_version", 2696), I32("new_version", 2697)},
         "1A 01 6D 20 88 15 28 89 15"},
        {"BootstrapperInstallReport",
         "the correct spelling of the setup flag",
         {Bool("is_bootstrapper_setup", true)},
         ""},
        {"BootstrapperInstallReport",
         "the schema's spelling of the setup flag",
         {Bool("is_bootstapper_setup", true)},
         "30 01"},
        {"BootstrapperInstallReport",
         "retail unknown, beta 7",
         {I32("retail_agent_version", -1), I32("beta_agent_version", 7)},
         "28 07"},
        {"BootstrapperInstallReport",
         "an unknown version keeps an earlier one",
         {I32("retail_agent_version", 5), I32("retail_agent_version", -1)},
         "20 05"},
        {"BootstrapperInstallReport",
         "only -1 means unknown",
         {I32("beta_agent_version", -2)},
         "28 FE FF FF FF FF FF FF FF FF 01"},
        {"BootstrapperInstallReport",
         "a string written twice",
         {Str("step", "a"), Str("step", "b")},
         "1A 01 62"},
        {"BootstrapperInstallReport", "an empty string", {Str("step", "")}, "1A 00"},
        {"BootstrapperSession", "bootstrapper_version as a uint64", {U64("bootstrapper_version", 2696)}, ""},
        {"BootstrapperSession", "no setup flag", {Bool("is_bootstapper_setup", true)}, ""},
        {"BootstrapperSession",
         "its fields",
         {Str("step", "s"), Str("uuid", "u"), Str("game_uid", "g"), Str("game_locale", "l"),
          I32("bootstrapper_version", 2696), Bool("is_igr_mode", true), U64("timestamp", 2)},
         "10 02 1A 01 73 22 01 75 2A 01 67 32 01 6C 38 88 15 40 01"},
        {"BootstrapperError",
         "its fields, written in reverse",
         {Str("bootstrapper_state", "b"), I32("bootstrapper_version", 1), Str("context", "c"),
          Str("error_message", "m"), Str("error_type", "t"), Str("step", "s"), SessionId(1)},
         "08 01 1A 01 73 22 01 74 2A 01 6D 32 01 63 38 01 42 01 62"},
        {"BootstrapperError", "error_type as an int32", {I32("error_type", 1)}, ""},
    };
    for (const auto& c : kCases) {
        // at() throws for a name missing from the map, so a misspelt row fails and does not run
        // without a sink.
        boost::shared_ptr<ProtobufSinkDispatcher> sink = Sinks().at(c.sink)();
        for (const Write& write : c.writes)
            write(*sink);
        EXPECT_EQ(Encoded(*sink), c.encoded) << c.sink << ": " << c.what;
    }
}

TEST(ProtobufSink, TypesCustomVariablesAndUnusedKindsChangeNothing) {
    for (const auto& [name, make] : Sinks()) {
        boost::shared_ptr<ProtobufSinkDispatcher> sink = make();
        // A sink's type is fixed by its message class; even the name of another message leaves
        // GetMessageType as it was.
        sink->PutType(name).PutType("BootstrapperError");
        sink->PutCustomVariables({"custom_variables", {{3, "BootstrapperVersion", 2, "1.0.0.2696"}}});
        // "timestamp" is a field of every message, but only as a uint64.
        sink->PutInt64({"timestamp", 1}).PutUInt32({"timestamp", 1u});
        // The value 1 would suit the field in each of these kinds. Had one of them been taken, the
        // encoding would hold 10 01 and not be empty.
        sink->PutFloat({"timestamp", 1.0f}).PutDouble({"timestamp", 1.0});
        EXPECT_EQ(Encoded(*sink), "") << name;
        EXPECT_EQ(sink->GetMessageType(), "ZNTV.BI." + name);
    }
}

// Each call replaces both flags, so nothing of the earlier settings lingers. The enabled flag has
// no say in them: packet logging is on although enabled is false.
TEST(ProtobufSink, LoggingFlagsFollowTheAppliedSettings) {
    ProtobufSink<ZNTV::BI::BootstrapperSession> sink(kUrl);
    sink.ApplySettings({/*enabled=*/false, /*logPacket=*/true, /*logResponse=*/false});
    EXPECT_TRUE(sink.LogPacket());
    EXPECT_FALSE(sink.LogResponse());
    sink.ApplySettings({/*enabled=*/true, /*logPacket=*/false, /*logResponse=*/true});
    EXPECT_FALSE(sink.LogPacket());
    EXPECT_TRUE(sink.LogResponse());
}

TEST(ProtobufSink, TextFormHasOneLinePerPresentField) {
    ProtobufSink<ZNTV::BI::BootstrapperError> sink(kUrl);
    sink.PutString({"error_message", "QXRZNTBTS0000000B"}).PutInt32({"bootstrapper_version", 2696});
    // Fields that were not put are left out, and the last line ends with a line break too. The log
    // entry for a sent packet carries this text.
    EXPECT_EQ(sink.GetDebugString(), "error_message: \"QXRZNTBTS0000000B\"\nbootstrapper_version: 2696\n");
}

TEST(ProtobufSink, SerializeIntoAFailedStreamAnswersFalse) {
    ProtobufSink<ZNTV::BI::SessionGenerate> sink(kUrl);
    // A field is set so that there are bytes to write; an empty message would not put the stream
    // to the test.
    sink.PutString({"uuid", "u"});
    std::stringstream stream;
    stream.setstate(std::ios_base::badbit);
    int size = -1;
    // Just the answer is checked. What size holds after a failure is left open, so callers should
    // not use it.
    EXPECT_FALSE(sink.Serialize(stream, size));
}

}  // namespace
}  // namespace zta::analytics
