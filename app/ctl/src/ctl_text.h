// Text and value utilities of the control tool: endpoints, case-insensitive
// comparison, tokenizing, display forms of sizes, durations and JSON values,
// option value conversion, JSON access and output, request fields, tables and
// download-folder paths. None of them keeps state between calls.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace ctl {

// Endpoints ("tcp://HOST:PORT").
bool parse_endpoint(const std::string& endpoint, std::string& host, std::string& port);
void check_endpoint(const std::string& endpoint);
std::string events_endpoint_for(const std::string& endpoint);
bool is_local_host(const std::string& endpoint);

// Texts. Every length counts bytes; case folding is ASCII only.
std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_string_v(const char* format, va_list args);
std::string to_lower(const std::string& text);
bool iequals(const std::string& a, const std::string& b);
bool iless(const std::string& a, const std::string& b);
bool istarts_with(const std::string& text, const std::string& prefix);
std::string join(const std::vector<std::string>& items, const std::string& separator);
std::vector<std::string> split_words(const std::string& text);
std::vector<std::string> tokenize(const std::string& line);

// Terminal safety: text that came from the app is shown with its C0
// controls, DEL, C1 controls and bytes that are not UTF-8 as visible escapes,
// so a name cannot move the operator's cursor or rewrite the screen.
std::string visible_text(const std::string& text);
// The longest prefix of at most max_bytes that does not end inside a UTF-8
// character.
std::string utf8_prefix(const std::string& text, size_t max_bytes);

// Display of values.
std::string format_size(double bytes);
std::string format_duration(double milliseconds);
std::string format_value(const rapidjson::Value& value);
const char* type_name_of(const rapidjson::Value& value);
bool convert_option_value(const rapidjson::Value& current, const std::string& text, rapidjson::Value& out,
                          rapidjson::Document::AllocatorType& allocator);

// JSON access.
const rapidjson::Value* json_member(const rapidjson::Value& value, const char* name);
double json_number(const rapidjson::Value& object, const char* name);
std::string json_string(const rapidjson::Value& object, const char* name, const std::string& fallback);
bool reply_ok(const rapidjson::Value& reply);
// Parses a frame received from the app; a leading UTF-8 byte-order mark is
// skipped. True when it parsed and its root is an object.
bool parse_object_text(const std::string& text, rapidjson::Document& doc);

// JSON output.
std::string to_json_text(const rapidjson::Value& value, bool pretty);
void print_json(const rapidjson::Value& value);
std::string event_summary(const rapidjson::Value& event);
void fields_from_words(const std::vector<std::string>& words, rapidjson::Document& doc);

// Tables and paths.
std::string format_table(const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& header);
void print_table(const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& header);
std::string resolve_download_path(const std::string& path, const std::string& endpoint);

} // namespace ctl
