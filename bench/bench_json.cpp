// JSON documents and the JSON form of messages against RapidJSON's DOM on the same texts:
//   json_parse of an options-sized document against Document::Parse of it;
//   json_parse of a document of numbers (a cached histogram's kind: floats as the writer writes them,
//   integers, exponents) against Document::Parse of it, where every number is read from its text;
//   JSON text -> message (json_parse + msg_from_json) of a camera update against Document::Parse;
//   message -> JSON text (jsonwriter_write_msg) against writing the parsed Document with RapidJSON's
//   writer into a string buffer.
// Every round builds and frees its document, as a request handler does. Ends with the ratios.
#include "qx/core/context.h"
#include "qx/core/json.h"
#include "qx/core/jsonwriter.h"
#include "qx/core/msg.h"
#include "qx/core/msgjson.h"
#include "qx/core/msgnames.h"
#include "qx/core/msgwriter.h"

#include "bench_camera_msg.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <string>

namespace {

constexpr uint16_t kMsgId = 30000;  // an id no message has
constexpr uint16_t kFirstField = 20000;  // above every registered field
constexpr int kFields = bench::kCameraFields;

// An options file: 300 dotted keys with texts, numbers, flags and a few lists.
std::string options_document()
{
    std::string text = "{\n";
    for (int i = 0; i < 300; i++) {
        char line[160];
        switch (i % 5) {
        case 0:
            snprintf(line, sizeof(line), "    \"qx.camera.option_%03d\": \"value number %d\",\n", i, i);
            break;
        case 1:
            snprintf(line, sizeof(line), "    \"qx.grid.option_%03d\": %d,\n", i, i * 37);
            break;
        case 2:
            snprintf(line, sizeof(line), "    \"qx.image.option_%03d\": %d.%03d,\n", i, i, i * 7 % 1000);
            break;
        case 3:
            snprintf(line, sizeof(line), "    \"qx.app.option_%03d\": %s,\n", i, i % 2 ? "true" : "false");
            break;
        default:
            snprintf(line, sizeof(line), "    \"qx.layout.option_%03d\": [\"a\", \"b\", %d],\n", i, i);
            break;
        }
        text += line;
    }
    text.resize(text.size() - 2);  // the last comma
    return text + "\n}\n";
}

// Numbers as files hold them: three histogram channels of 256 floats written as the writer writes them
// (the shortest digits that read back as the float widened to double), with counts and a few exponents.
std::string numbers_document()
{
    std::string text = "{\"format\": 1, \"counts\": [";
    uint32_t seed = 12345;
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 256; i++)
        text += (i ? ", " : "") + std::to_string(next() % 1000000);
    for (const char* channel : {"red", "green", "blue"}) {
        text += std::string("], \"") + channel + "\": [";
        for (int i = 0; i < 256; i++) {
            char number[40];
            const float value = float(next() % 1000000) / 997.0f * (i % 17 == 0 ? 1e-9f : 1.0f);
            snprintf(number, sizeof(number), "%.17g", double(value));
            text += (i ? ", " : "") + std::string(number);
        }
    }
    return text + "]}";
}

void BM_json_parse_numbers(benchmark::State& state)
{
    const std::string text = numbers_document();
    qx::String input(text.c_str());
    for (auto _ : state) {
        json_t doc;
        json_init(doc);
        benchmark::DoNotOptimize(json_parse(doc, &input));
        json_free(doc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_json_parse_numbers);

void BM_rapidjson_dom_numbers(benchmark::State& state)
{
    const std::string text = numbers_document();
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        benchmark::DoNotOptimize(doc.HasParseError());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_rapidjson_dom_numbers);

// Names for the camera update's message and fields, so that it has a JSON form.
void register_camera_names()
{
    static const string_t msg_name = qx_STRING_LITERAL("BenchCameraUpdate");
    msg_register_id(kMsgId, &msg_name);
    for (int i = 0; i < kFields; i++) {
        char name[32];
        snprintf(name, sizeof(name), "BenchField%02d", i);
        qx::String s(name);
        msg_register_field(uint16_t(kFirstField + i), &s);
    }
}

// The camera update as a message and as its compact JSON text.
struct CameraSample : bench::CameraMsg {
    std::string text;

    CameraSample() : bench::CameraMsg(kMsgId, kFirstField)
    {
        qx::JsonWriter jw;
        jsonwriter_lock(jw);
        text = string_cstr(jsonwriter_write_msg(jw, msg, false));
        jsonwriter_unlock(jw);
    }
};

void BM_json_parse_options(benchmark::State& state)
{
    const std::string text = options_document();
    qx::String input(text.c_str());
    for (auto _ : state) {
        json_t doc;
        json_init(doc);
        benchmark::DoNotOptimize(json_parse(doc, &input));
        json_free(doc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_json_parse_options);

void BM_rapidjson_dom_options(benchmark::State& state)
{
    const std::string text = options_document();
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        benchmark::DoNotOptimize(doc.HasParseError());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_rapidjson_dom_options);

void BM_json_to_msg(benchmark::State& state)
{
    CameraSample sample;
    qx::String input(sample.text.c_str());
    msgwriter_t w;
    msgwriter_init(w);
    for (auto _ : state) {
        json_t doc;
        json_init(doc);
        json_parse(doc, &input);
        msgwriter_lock(w);
        msg_t* msg = msg_from_json(w, doc);
        if (!msg)
            state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(msg);
        msgwriter_unlock(w);
        json_free(doc);
    }
    msgwriter_free(w);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample.text.size()));
}
BENCHMARK(BM_json_to_msg);

void BM_rapidjson_dom_parse_msg(benchmark::State& state)
{
    CameraSample sample;
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(sample.text.c_str(), sample.text.size());
        benchmark::DoNotOptimize(doc.HasParseError());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample.text.size()));
}
BENCHMARK(BM_rapidjson_dom_parse_msg);

void BM_msg_to_json(benchmark::State& state)
{
    CameraSample sample;
    qx::JsonWriter jw;
    for (auto _ : state) {
        jsonwriter_lock(jw);
        benchmark::DoNotOptimize(string_length(jsonwriter_write_msg(jw, sample.msg, false)));
        jsonwriter_unlock(jw);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample.text.size()));
}
BENCHMARK(BM_msg_to_json);

void BM_rapidjson_write_msg(benchmark::State& state)
{
    CameraSample sample;
    rapidjson::Document doc;
    doc.Parse(sample.text.c_str(), sample.text.size());
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        doc.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetSize());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample.text.size()));
}
BENCHMARK(BM_rapidjson_write_msg);

} // namespace

int main(int argc, char** argv)
{
    context_acquire();
    msg_register_names();
    register_camera_names();
    bench::RatioReporter reporter;
    const bool ran = bench::run_benchmarks(argc, argv, reporter);
    if (ran) {
        bench::print_ratio(reporter, "json_parse vs DOM parse", "BM_json_parse_options", "BM_rapidjson_dom_options");
        bench::print_ratio(reporter, "json_parse vs DOM parse, numbers", "BM_json_parse_numbers",
                           "BM_rapidjson_dom_numbers");
        bench::print_ratio(reporter, "JSON -> message vs DOM parse", "BM_json_to_msg", "BM_rapidjson_dom_parse_msg");
        bench::print_ratio(reporter, "message -> JSON vs DOM writer", "BM_msg_to_json", "BM_rapidjson_write_msg");
    }
    msg_names_clear();
    context_release();
    return ran ? 0 : 1;
}
