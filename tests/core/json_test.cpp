/*
 * Tests the JSON helpers: float text, string escaping, compact and pretty printing with sorted
 * object keys, diagnostic quoting, debug text and value descriptions. It also covers parsing with
 * its limits and error texts, and utf8_display_text, which escapes ill-formed bytes for display.
 * Several tests round-trip: escaped strings are parsed back, and is_valid_utf8 uses the parser
 * itself to check that error texts and display texts are well-formed UTF-8. Expectations are exact
 * strings, so any formatting change shows up as a failure.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

using namespace fenmarlo;

// A float always shows a fraction or an exponent, so 100.0 keeps its ".0". Per these cases,
// 0.00001 and 9999999999999998.0 stay plain while 1e-6 and 1e16 switch to exponent form. Exponents
// have no plus sign or padding. NaN and infinity become null, since JSON has no text for them.
TEST(JsonFloat, Forms)
{
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {100.0, "100.0"},
        {0.5, "0.5"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1e16, "1e16"},
        {1.5e-7, "1.5e-7"},
        {-2.5e20, "-2.5e20"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {9999999999999998.0, "9999999999999998.0"},
        {123.456, "123.456"},
        {-1.0, "-1.0"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_float_text(c.value), c.text) << c.text;
}

TEST(JsonFloat, FloatsAsHeldByAValue)
{
    // Floats inside a value use the same form; integers stay integers.
    EXPECT_EQ(json_compact_text(JsonValue::parse("[2.0,1E2,-0.0,1e-7,12345678901234567890,-5,0]")),
        "[2.0,100.0,-0.0,1e-7,12345678901234567890,-5,0]");
    EXPECT_EQ(json_compact_text(JsonValue(std::numeric_limits<double>::quiet_NaN())), "null");
    EXPECT_EQ(json_compact_text(JsonValue(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(json_compact_text(JsonValue(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

// Each value and its negation must read back exactly through strtod. The text must also contain
// '.' or 'e', so it reads as a float, and must contain no '+'.
TEST(JsonFloat, ShortestDigitsReadBack)
{
    const double values[] = {0.1 + 0.2, 1.0 / 3, 2.0 / 3 * 1e-300, 123456789.123456789, 4.35, 1e15 + 0.3,
        9007199254740993.0, 1e-5 * 0.999999, 5e-324 * 3, 1.7976931348623157e308 / 7};
    for (double v : values) {
        for (double signed_value : {v, -v}) {
            std::string text = json_float_text(signed_value);
            EXPECT_EQ(std::strtod(text.c_str(), nullptr), signed_value) << text;
            EXPECT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
            EXPECT_EQ(text.find('+'), std::string::npos) << text;
        }
    }
}

TEST(JsonString, Escapes)
{
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01\x0b\x0e\x1f", R"("\u0001\u000b\u000e\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"/ </script>", R"("/ </script>")"},
        {"é ✓ 😀", "\"é ✓ 😀\""},
        {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
    };
    for (const auto& c : cases) {
        std::string out;
        json_append_string(out, c.text);
        EXPECT_EQ(out, c.json);
        auto back = json_parse_text(out);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(back->get<std::string>(), c.text);
    }
}

TEST(JsonText, CompactAndPretty)
{
    // Keys sort by bytes, so "B" comes before "a" and the non-ASCII key comes last. Pretty text
    // indents by two spaces, and empty containers stay on one line.
    auto value = JsonValue::parse(R"({"b":[1,{},[]],"a":{"y":null,"x":"\n"},"é":true,"B":false})");
    EXPECT_EQ(json_compact_text(value), R"({"B":false,"a":{"x":"\n","y":null},"b":[1,{},[]],"é":true})");
    EXPECT_EQ(json_pretty_text(value),
        "{\n"
        "  \"B\": false,\n"
        "  \"a\": {\n"
        "    \"x\": \"\\n\",\n"
        "    \"y\": null\n"
        "  },\n"
        "  \"b\": [\n"
        "    1,\n"
        "    {},\n"
        "    []\n"
        "  ],\n"
        "  \"é\": true\n"
        "}");
    EXPECT_EQ(json_pretty_text(JsonValue::object()), "{}");
    EXPECT_EQ(json_pretty_text(JsonValue(1.5)), "1.5");

    std::string out = "x";
    // json_append_compact appends to the existing text instead of replacing it.
    json_append_compact(out, JsonValue::parse("[1]"));
    EXPECT_EQ(out, "x[1]");
}

TEST(JsonDiagnostic, Quote)
{
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("\0", 1), R"("\0")"},
        {"\x01", R"("\u{1}")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\b\f", R"("\u{8}\u{c}")"},
        {"é ✓ '", R"("é ✓ '")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(diagnostic_quote(c.text), c.quoted);
}

TEST(JsonDiagnostic, DebugText)
{
    struct Case {
        const char* json;
        const char* debug;
    };
    const Case cases[] = {
        {"null", "Null"},
        {"true", "Bool(true)"},
        {"false", "Bool(false)"},
        {"-3", "Number(-3)"},
        {"2.0", "Number(2.0)"},
        {"1e20", "Number(1e20)"},
        {R"("a\"\n")", R"(String("a\"\n"))"},
        {"[]", "Array []"},
        {"{}", "Object {}"},
        {R"([1,"x",[null]])", R"(Array [Number(1), String("x"), Array [Null]])"},
        {R"({"b":1,"a":{"c":[]}})", R"(Object {"a": Object {"c": Array []}, "b": Number(1)})"},
        {R"({"k\t":"v"})", R"(Object {"k\t": String("v")})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_debug_text(JsonValue::parse(c.json)), c.debug) << c.json;
}

// Parsed whole numbers and int64 values are integers, while a double stays floating point even
// when whole, such as 2.0.
TEST(JsonDiagnostic, ValueDescription)
{
    struct Case {
        JsonValue value;
        const char* description;
    };
    const Case cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {false, "boolean `false`"},
        {JsonValue::parse("5"), "integer `5`"},
        {JsonValue::parse("-5"), "integer `-5`"},
        {std::int64_t{7}, "integer `7`"},
        {1.5, "floating point `1.5`"},
        {2.0, "floating point `2.0`"},
        {1e-7, "floating point `1e-7`"},
        {"a\"b", R"(string "a\"b")"},
        {JsonValue::array(), "sequence"},
        {JsonValue::object(), "map"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_value_description(c.value), c.description);
}

namespace {

bool is_valid_utf8(std::string_view text)
{
    // A JSON string with the text parses only when the text is well-formed UTF-8.
    std::string quoted;
    json_append_string(quoted, text);
    return json_parse_text(quoted).ok();
}

} // namespace

// Integers outside the 64-bit ranges become doubles, an underflowing exponent becomes 0.0, a
// repeated key keeps its last value, and 1000 levels of nesting are still accepted.
TEST(JsonParse, Accepts)
{
    struct Case {
        std::string text;
        std::string compact;
    };
    const Case cases[] = {
        {" \n\t{\"a\" : [ 1 , 2 ] }\r\n", R"({"a":[1,2]})"},
        {R"("\ud83d\ude00")", "\"😀\""},
        {R"("\u00e9\/")", "\"é/\""},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-9223372036854775809", "-9.223372036854776e18"},
        {"1e308", "1e308"},
        {"1e-400", "0.0"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {std::string(1000, '[') + std::string(1000, ']'), std::string(1000, '[') + std::string(1000, ']')},
    };
    for (const auto& c : cases) {
        auto parsed = json_parse_text(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text.substr(0, 40) << ": " << parsed.error();
        EXPECT_EQ(json_compact_text(parsed.value()), c.compact);
    }
}

// 1001 levels already fail. Each error must contain its expected fragment and also be well-formed
// UTF-8, even when the input bytes were not.
TEST(JsonParse, BadInputGetsAnErrorText)
{
    const std::string deep_arrays(100000, '[');
    std::string deep_objects;
    for (int i = 0; i < 100000; ++i)
        deep_objects += R"({"a":)";
    struct Case {
        const char* what;
        std::string text;
        const char* error_part;
    };
    const Case cases[] = {
        {"100,000 nested arrays", deep_arrays, "nesting deeper than 1000 levels"},
        {"100,000 nested objects", deep_objects, "nesting deeper than 1000 levels"},
        {"one level too deep", std::string(1001, '[') + std::string(1001, ']'), "nesting deeper than 1000 levels"},
        {"invalid UTF-8 byte", "\"\xff\"", "ill-formed UTF-8"},
        {"overlong encoding", "\"\xc0\x80\"", "ill-formed UTF-8"},
        {"encoded surrogate", "\"\xed\xa0\x80\"", "ill-formed UTF-8"},
        {"truncated sequence", "\"\xe2\x82\"", "ill-formed UTF-8"},
        {"beyond U+10FFFF", "\"\xf4\x90\x80\x80\"", "ill-formed UTF-8"},
        {"lone high surrogate", R"("\ud800")", "surrogate"},
        {"lone low surrogate", R"("\udc00")", "surrogate"},
        {"high surrogate then a letter", R"("\ud800\u0041")", "surrogate"},
        {"huge number", "1e400", "number overflow"},
        {"huge negative number", "-1e400", "number overflow"},
        {"400-digit integer", std::string(400, '9'), "number overflow"},
        {"empty text", "", "unexpected end of input"},
        {"two values", "1 2", "expected end of input"},
        {"trailing comma", "[1,]", "unexpected ']'"},
        {"unquoted key", "{a:1}", "parse error"},
        {"raw control character", "\"a\x01\"", "control character"},
        {"NaN literal", "NaN", "parse error"},
        {"comment", "[1] // x", "parse error"},
        // The parser alone would stop at the NUL and take what came before.
        {"a NUL after a value", std::string("{\"a\":1}\0", 8),
            "line 1, column 8: syntax error while parsing value - unexpected NUL byte"},
        {"a NUL and more after a value", std::string("[1]\n\0[2]", 8), "line 2, column 1: syntax error"},
        {"a NUL inside a string", std::string("\"a\0\"", 4), "control character"},
    };
    for (const auto& c : cases) {
        auto parsed = json_parse_text(c.text);
        ASSERT_FALSE(parsed.ok()) << c.what;
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.what << ": " << parsed.error();
        EXPECT_TRUE(is_valid_utf8(parsed.error())) << c.what << ": " << parsed.error();
    }
}

TEST(JsonParse, IllFormedBytesAreShownAsEscapes)
{
    auto parsed = json_parse_text("[\"ok é\", \"\xc3\"]");
    ASSERT_FALSE(parsed.ok());
    // The ill-formed byte in the "last read" part of the error appears as a \x escape, which keeps
    // the message well-formed.
    EXPECT_NE(parsed.error().find(R"(last read: '"\xc3)"), std::string::npos) << parsed.error();
}

// Every byte that is not part of well-formed UTF-8 is shown as \xNN, and nothing
// else is touched: the shown text must itself be well-formed, whatever the input.
TEST(JsonDisplayText, IllFormedBytesAreEscapedAndTheRestKept)
{
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"ASCII and well-formed characters", "a é ✓ 😀 \x7f", "a é ✓ 😀 \x7f"},
        {"last character before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"first encoded surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
        {"last encoded surrogate", "\xed\xbf\xbf", R"(\xed\xbf\xbf)"},
        {"encoded surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", R"(\xed\xa0\xbd\xed\xb8\x80)"},
        {"first character after the surrogates", "\xee\x80\x80", "\xee\x80\x80"},
        {"two-byte overlong", "\xc0\x80|\xc1\xbf", R"(\xc0\x80|\xc1\xbf)"},
        {"smallest two-byte character", "\xc2\x80", "\xc2\x80"},
        {"three-byte overlong", "\xe0\x9f\xbf", R"(\xe0\x9f\xbf)"},
        {"smallest three-byte character", "\xe0\xa0\x80", "\xe0\xa0\x80"},
        {"four-byte overlong", "\xf0\x8f\xbf\xbf", R"(\xf0\x8f\xbf\xbf)"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
        {"lead byte that never starts a character", "\xf5\x80\x80\x80|\xff", R"(\xf5\x80\x80\x80|\xff)"},
        {"lone continuation byte", "a\x80z", R"(a\x80z)"},
        {"sequence cut short by the end", "\xe2\x82", R"(\xe2\x82)"},
        {"sequence cut short by a letter", "\xe2\x82z\xe2\x82\xac", R"(\xe2\x82z€)"},
    };
    for (const auto& c : cases) {
        std::string shown = utf8_display_text(c.text);
        EXPECT_EQ(shown, c.shown) << c.what;
        // Every shown text must itself pass is_valid_utf8, which is what makes the display safe to
        // embed in JSON strings.
        EXPECT_TRUE(is_valid_utf8(shown)) << c.what;
    }
}

// The limit counts characters, not bytes: an emoji counts as one. Each byte of an encoded
// surrogate counts as one, so a limit of 2 keeps two escapes.
TEST(JsonDisplayText, KeepsAtMostTheGivenNumberOfCharacters)
{
    struct Case {
        std::string text;
        std::size_t max_characters;
        std::string shown;
    };
    const Case cases[] = {
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 0, ""},
        {"😀é", 1, "😀"},
        // An ill-formed byte counts as one character, however long its escape.
        {"\xed\xa0\x80z", 2, R"(\xed\xa0)"},
        {"é\xffz", 2, R"(é\xff)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_display_text(c.text, c.max_characters), c.shown) << c.text << " " << c.max_characters;
}
