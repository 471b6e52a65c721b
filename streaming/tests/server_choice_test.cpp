// Which server a streamed file is fetched from: a draw weighted by the servers'
// usage at the (driven) time of day, and what the storage side asks of the
// servers after a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "streaming/ManifestInfo.h"
#include "streaming/StorageId.h"
#include "streaming/StreamingContext.h"
#include "streaming/tests/ManifestTestSupport.h"
#include "tools/testsupport/TestSupport.h"

namespace Corvanth::Streaming {
namespace {

// Gives a time of day in nanoseconds: At(8, 0) is 480 minutes, or 28,800,000,000,000. One minute
// is already past 32 bits, so the LL must stay on the first factor to make the whole product
// 64-bit.
constexpr int64_t At(int hours, int minutes) {
    return (hours * 60LL + minutes) * 60 * 1000 * 1000 * 1000;
}

class ServerChoice : public test::ManifestTest {
  protected:
    // Reads and resolves the manifest below a root of its own, then seeds rand():
    // the context's own seeding happened when it was made.
    void Load(const std::string& text) {
        Context()->rootPath = root.path();
        ASSERT_TRUE(Read(text));
        ASSERT_TRUE(ResolveManifest(Context()));
        std::srand(20261219);
    }
    // Locations drawn in `draws` choices among `names`.
    std::map<std::string, int> Draw(int draws, const std::vector<std::string>& names = {}) {
        // Keyed by the returned location, case kept, so size() is the number of different
        // locations drawn. An empty answer would be tallied under the empty key, and an empty
        // names list leaves all the servers as candidates.
        std::map<std::string, int> counts;
        for (int i = 0; i < draws; ++i)
            ++counts[ChooseServer(Context(), names)];
        return counts;
    }
    int Chosen(const std::string& name) { return Context()->serverItems.at(name).chosenCount; }

    zn::test::TempDir root;
};

// Server a has no time slot and weighs 100; b weighs 300 from a slot whose equal start and end
// cover the whole day, so b should get 300 / 400 of the draws. The bounds lie 0.02 to each side,
// more than four standard deviations.
TEST_F(ServerChoice, UsagesOf100And300SplitAboutOneToThree) {
    Load(
        "server=a\n\tlocation=http://a/\n"
        "server=b\n\tlocation=http://b/\n\ttimeslotid=all-day\n"
        "timeslot=all-day\n\tstarttime=0:00\n\tendtime=0:00\n\tusage=300\n");
    constexpr int kDraws = 10000;
    std::map<std::string, int> counts = Draw(kDraws);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts["http://a/"] + counts["http://b/"], kDraws);
    // b's share is 0.75; its standard deviation over 10,000 draws is about 0.004.
    const double share = counts["http://b/"] / static_cast<double>(kDraws);
    EXPECT_GT(share, 0.73);
    EXPECT_LT(share, 0.77);
    EXPECT_EQ(Chosen("a"), counts["http://a/"]);
    EXPECT_EQ(Chosen("b"), counts["http://b/"]);
}

// The slot's start belongs to it and its end does not: quiet drops out from 8:00 to 8:59 and is
// back at 9:00. Outside the slot, 400 draws leave practically no chance of missing it.
TEST_F(ServerChoice, AServerInAUsageZeroWindowIsNeverChosenUntilTheWindowEnds) {
    Load(
        "server=a\n\tlocation=http://a/\n"
        "server=quiet\n\tlocation=http://quiet/\n\ttimeslotid=mornings\n"
        "timeslot=mornings\n\tstarttime=8:00\n\tendtime=9:00\n\tusage=0\n");
    const struct {
        int64_t now;
        bool quietChosen;
    } cases[] = {{At(7, 59), true}, {At(8, 0), false}, {At(8, 59), false}, {At(9, 0), true}};
    for (const auto& c : cases) {
        test::DrivenTimeOfDay() = c.now;
        std::map<std::string, int> counts = Draw(400);
        EXPECT_EQ(counts.count("http://quiet/") == 1, c.quietChosen) << c.now / At(0, 1) << " minutes";
        EXPECT_EQ(counts.count(""), 0u);
    }
}

// The locations of flaky and sticky differ by one capital letter. The tally keeps them apart by
// case, while DeactivateServersFor matches a URL without regard to case, so the URL fits both and
// candeactivate=1 decides that flaky alone goes off.
TEST_F(ServerChoice, ASwitchedOffServerIsNeverChosen) {
    Load(
        "server=a\n\tlocation=http://a/\n"
        "server=flaky\n\tlocation=http://Flaky/\n\tcandeactivate=1\n"
        "server=sticky\n\tlocation=http://flaky/\n"
        "file=f.bin\n\tsize=1\n\tname=f.bin\n");
    const Storage::StorageId id = Storage::GetStorageId("f.bin");
    EXPECT_EQ(Draw(300).size(), 3u);

    DeactivateServersFor(Context(), "http://flaky/f.bin", Storage::GetStorageId("unknown.bin"));
    EXPECT_TRUE(Context()->serverItems.at("flaky").active) << "an unknown file switches nothing off";
    DeactivateServersFor(Context(), "HTTP://FLAKY/f.bin", id);
    EXPECT_FALSE(Context()->serverItems.at("flaky").active);
    EXPECT_TRUE(Context()->serverItems.at("sticky").active) << "it may not be switched off";

    const int before = Chosen("flaky");
    std::map<std::string, int> counts = Draw(300);
    EXPECT_EQ(counts.count("http://Flaky/"), 0u);
    EXPECT_EQ(Chosen("flaky"), before);
    EXPECT_EQ(counts["http://a/"] + counts["http://flaky/"], 300);
}

TEST_F(ServerChoice, OnlyTheFirstFiveUsableCandidatesAreDrawn) {
    std::string text;
    for (int i = 1; i <= 7; ++i)
        text += "server=s" + std::to_string(i) + "\n\tlocation=http://s" + std::to_string(i) + "/\n";
    // Naming s3 a second time gives the server made in the loop a time slot with usage 0. The slot
    // has no start or end time, and it applies at the time of these draws.
    text += "server=s3\n\tlocation=http://s3/\n\ttimeslotid=off\ntimeslot=off\n\tusage=0\n";
    Load(text);

    // In name order s3 has no usage and is passed over, so s1, s2, s4, s5, s6 fill the table.
    std::map<std::string, int> counts = Draw(3000);
    EXPECT_EQ(counts.size(), 5u);
    EXPECT_EQ(counts.count("http://s3/"), 0u);
    EXPECT_EQ(counts.count("http://s7/"), 0u);
    // Five equal weights give about 600 of the 3,000 draws each, with a standard deviation near
    // 22, so 400 leaves a wide margin.
    for (const char* s : {"http://s1/", "http://s2/", "http://s4/", "http://s5/", "http://s6/"})
        EXPECT_GT(counts[s], 400) << s;

    // Named candidates go in the list's order; unknown names are skipped.
    counts = Draw(3000, {"s7", "gone", "s6", "s5", "s4", "s3", "s2", "s1"});
    // gone and s3 are passed over, so s7, s6, s5, s4 and s2 take the five places and s1 comes too
    // late.
    EXPECT_EQ(counts.size(), 5u);
    EXPECT_EQ(counts.count("http://s1/"), 0u);
    EXPECT_GT(counts["http://s7/"], 400);
}

TEST_F(ServerChoice, AFileUrlIsTheChosenServerFollowedByPathAndName) {
    Load(
        "server=a\n\tlocation=http://a/\n"
        "server=b\n\tlocation=http://b/\n"
        "serverpath=sp\n\tpath=dl/v1/\n"
        "file=only-b.bin\n\tsize=1\n\tname=x.bin\n\tpath=sp\n\tvalidserver=gone\n\tvalidserver=b\n"
        "file=none.bin\n\tsize=1\n\tname=y.bin\n\tpath=sp\n\tvalidserver=gone\n");
    // Server a is loaded too but not listed for this file; fifty draws would show it if the
    // validserver list were ignored.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(GetFileURL(Context(), Storage::GetStorageId("only-b.bin")), "http://b/dl/v1/x.bin");
    EXPECT_EQ(GetFileURL(Context(), Storage::GetStorageId("none.bin")), "dl/v1/y.bin")
        << "without a usable server the URL is the remote path alone";
    EXPECT_EQ(GetFileURL(Context(), Storage::GetStorageId("unknown.bin")), "");
    // The 50 matches the loop above: the calls for none.bin and unknown.bin added no choice.
    EXPECT_EQ(GetServerStatusText(Context()), "b,0,b,50,1");
}

TEST_F(ServerChoice, RetriesComeFromTheServerWhoseLocationBeginsTheUrl) {
    Load(
        "server=a\n\tlocation=http://a/\n\tmaxretry=2\n"
        "server=b\n\tlocation=file:///srv/b/\n"
        "server=empty\n\tmaxretry=7\n"
        "file=f.bin\n\tsize=1\n");
    const Storage::StorageId id = Storage::GetStorageId("f.bin");
    const struct {
        const char* url;
        int32_t retries;
    } cases[] = {{"http://a/dl/f.bin", 2},
                 {"HTTP://A/dl/f.bin", 2},
                 {"file:///srv/b/f.bin", 5},
                 {"http://c/f.bin", 10},
                 {"dl/f.bin", 10}};
    for (const auto& c : cases)
        EXPECT_EQ(GetServerMaxRetry(Context(), c.url, id), c.retries) << c.url;
    EXPECT_EQ(GetServerMaxRetry(Context(), "http://a/x", Storage::GetStorageId("unknown.bin")), 10);
    // The URL still fits server a, so the 10 below comes from the file's state and not from the
    // match.
    SetFileActive(Context(), id, false);
    EXPECT_EQ(GetServerMaxRetry(Context(), "http://a/x", id), 10) << "an inactive file";
}

}  // namespace
}  // namespace Corvanth::Streaming
