// Reading and writing a generated document of about 1 MiB (an object of
// objects with numbers, strings, flags and arrays) with our JSON reader and
// writer, against nlohmann's own document parser and dump on the same bytes.
// Each figure is in bytes of the generated text per second, so the ratio of
// two figures is the inverse ratio of their times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "json/Elements.h"
#include "json/Reader.h"
#include "json/Writer.h"

namespace {

constexpr size_t kTargetBytes = 1 << 20;

// Built by hand, so that neither side's writer shapes the input.
std::string MakeDocument() {
    std::string text = "{";
    char buffer[512];
    for (int i = 0; text.size() < kTargetBytes; ++i) {
        std::snprintf(buffer, sizeof buffer,
                      "%s\"item%05d\":{\"id\":%d,\"name\":\"Item number %d\",\"price\":%d.%02d,"
                      "\"weight\":%.6g,\"active\":%s,\"parent\":null,"
                      "\"tags\":[\"alpha\",\"beta\",\"tag-%d\"],\"sizes\":[%d,%d,%d,%d],"
                      "\"note\":\"line one\\nline two \\\"quoted\\\" caf\\u00e9 \xE6\x97\xA5\xE6\x9C\xAC\","
                      "\"location\":{\"path\":\"/games/%d/data\",\"offset\":%d}}",
                      i ? "," : "", i, i, i, i % 1000, i % 100, i * 0.731, i % 3 ? "true" : "false", i % 17,
                      i, i * 2, i * 3, -i, i, i * 4096);
        text += buffer;
    }
    return text + "}";
}

const std::string& Document() {
    static const std::string text = MakeDocument();
    return text;
}

void BM_ReadOurs(benchmark::State& state) {
    const std::string& text = Document();
    for (auto _ : state) {
        json::Object object;
        json::Reader::Read(object, text);
        benchmark::DoNotOptimize(object);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadOurs)->UseRealTime();

void BM_ReadNlohmann(benchmark::State& state) {
    const std::string& text = Document();
    for (auto _ : state) {
        nlohmann::json document = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadNlohmann)->UseRealTime();

void BM_WriteOurs(benchmark::State& state) {
    const std::string& text = Document();
    json::Object object;
    json::Reader::Read(object, text);
    std::string out;
    json::Writer::Write(object, out);
    // Both writers must say the same thing.
    if (nlohmann::json::parse(out) != nlohmann::json::parse(text)) {
        state.SkipWithError("our written text differs from the document");
        return;
    }
    for (auto _ : state) {
        // A fresh string each time, as dump makes one.
        std::string written;
        json::Writer::Write(object, written);
        benchmark::DoNotOptimize(written.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["out_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteOurs)->UseRealTime();

void BM_WriteNlohmann(benchmark::State& state) {
    const std::string& text = Document();
    const nlohmann::json document = nlohmann::json::parse(text);
    std::string out;
    for (auto _ : state) {
        out = document.dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["out_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteNlohmann)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
