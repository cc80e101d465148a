/*
 * Pins down the JSON layer from both sides: the exact bytes writeJson produces in its three forms,
 * and what parseJson, decodeJsonValue and JsonObject accept, return and refuse. Most tests are
 * tables of inputs with expected results, chosen at the limits where behaviour changes. Two of the
 * writer tests also run Python's json module as a child process and compare its output, so they
 * need /usr/bin/python3. The decoding tests go from text through parseJson to a typed value, and
 * check that an error message names the path of the offending value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "Foundation/Clock.hpp"
#include "Foundation/Json.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using ::testing::HasSubstr;

// One document with the exact text expected in each form. Plain keeps insertion order and escapes
// slashes, canonical sorts the keys and escapes slashes, log sorts the keys and leaves slashes
// alone.
struct WriteCase {
    const char* name;
    Json document;
    std::string plain;
    std::string canonical;
    std::string log;
};

// Builds an object from explicit pairs, which leaves nothing to nlohmann's guess whether a braced
// list means an array or an object. Members go in one by one in list order, the order the plain
// form is expected to keep; a repeated key would overwrite the earlier value.
Json object(std::initializer_list<std::pair<std::string, Json>> members) {
    Json o = Json::object();
    for (const auto& [k, v] : members) o[k] = v;
    return o;
}

// Runs f and returns the message of its JsonDecodeError. The fallback text contains no colon, so a
// check for a path such as "n: " fails when nothing was thrown. Other exceptions pass through.
std::string decodeError(const std::function<void()>& f) {
    try {
        f();
    } catch (const JsonDecodeError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(JsonWrite, ThreeFormsAreByteExact) {
    // Unix 1700000000.25 as seconds since 2001-01-01.
    const double date = 1700000000.25 - kUnixToReferenceDateSeconds;
    // Some rows need a calculation. The date is 1700000000.25 - 978307200 = 721692800.25. The
    // bytes fb ff bf are the 6-bit groups 62, 63, 62, 63, hence "+/+/", which also shows the slash
    // escaping. The escape row gives its length, 11, because its last character is a NUL. In the
    // invalid UTF-8 row each of the six bad bytes gets its own U+FFFD, three before the z and
    // three after it.
    const std::vector<WriteCase> cases = {
        {"slashes", object({{"url", "wss://relay.example/signal"}, {"a", "/"}}),
         R"({"url":"wss:\/\/relay.example\/signal","a":"\/"})", R"({"a":"\/","url":"wss:\/\/relay.example\/signal"})",
         R"({"a":"/","url":"wss://relay.example/signal"})"},
        {"nested keys sorted at every depth",
         object({{"z", object({{"y", 1}, {"x", Json::array({object({{"d", true}, {"c", nullptr}})})}})}, {"m", false}}),
         R"({"z":{"y":1,"x":[{"d":true,"c":null}]},"m":false})", R"({"m":false,"z":{"x":[{"c":null,"d":true}],"y":1}})",
         R"({"m":false,"z":{"x":[{"c":null,"d":true}],"y":1}})"},
        {"keys sorted by UTF-8 bytes", object({{"é", 1}, {"a", 2}, {"B", 3}, {"aa", 4}, {"", 5}, {"Z", 6}}),
         R"({"é":1,"a":2,"B":3,"aa":4,"":5,"Z":6})", R"({"":5,"B":3,"Z":6,"a":2,"aa":4,"é":1})",
         R"({"":5,"B":3,"Z":6,"a":2,"aa":4,"é":1})"},
        {"64-bit integers at the limits",
         object({{"u", std::numeric_limits<std::uint64_t>::max()},
                 {"i", std::numeric_limits<std::int64_t>::min()},
                 {"z", 0}}),
         R"({"u":18446744073709551615,"i":-9223372036854775808,"z":0})",
         R"({"i":-9223372036854775808,"u":18446744073709551615,"z":0})",
         R"({"i":-9223372036854775808,"u":18446744073709551615,"z":0})"},
        {"doubles", Json::array({3.0, -0.5, 0.1, 1e300, 5e-324, -0.0, 100.0, 1.0 / 3.0, 1e21}),
         "[3,-0.5,0.1,1e+300,5e-324,-0,100,0.3333333333333333,1e+21]",
         "[3,-0.5,0.1,1e+300,5e-324,-0,100,0.3333333333333333,1e+21]",
         "[3,-0.5,0.1,1e+300,5e-324,-0,100,0.3333333333333333,1e+21]"},
        {"Base64 data", object({{"key", jsonData(Bytes{0xfb, 0xff, 0xbf})}, {"empty", jsonData(Bytes{})}}),
         R"({"key":"+\/+\/","empty":""})", R"({"empty":"","key":"+\/+\/"})", R"({"empty":"","key":"+/+/"})"},
        {"dates as seconds since 2001", object({{"expires", date}, {"far", 63113904000.0}}),
         R"({"expires":721692800.25,"far":63113904000})", R"({"expires":721692800.25,"far":63113904000})",
         R"({"expires":721692800.25,"far":63113904000})"},
        {"string escapes", Json(std::string("\"\\\b\f\n\r\t\x01\x1f\x7f\0", 11)),
         R"("\"\\\b\f\n\r\t\u0001\u001f)" "\x7f" R"(\u0000")",
         R"("\"\\\b\f\n\r\t\u0001\u001f)" "\x7f" R"(\u0000")",
         R"("\"\\\b\f\n\r\t\u0001\u001f)" "\x7f" R"(\u0000")"},
        {"non-ASCII stays UTF-8", Json("é 😀 \u2028"), "\"é 😀 \u2028\"", "\"é 😀 \u2028\"", "\"é 😀 \u2028\""},
        {"invalid UTF-8 becomes U+FFFD per byte", Json(std::string("a\xC3\xE2\x82z\xED\xA0\x80")),
         "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
         "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
         "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"empty containers", object({{"o", Json::object()}, {"a", Json::array()}}), R"({"o":{},"a":[]})",
         R"({"a":[],"o":{}})", R"({"a":[],"o":{}})"},
    };
    for (const auto& c : cases) {
        // The form is passed explicitly, and the row's name is printed so that a failure can be
        // traced to its row.
        EXPECT_EQ(writeJson(c.document, JsonForm::plain), c.plain) << c.name;
        EXPECT_EQ(writeJson(c.document, JsonForm::canonical), c.canonical) << c.name;
        EXPECT_EQ(writeJson(c.document, JsonForm::log), c.log) << c.name;
    }
}

TEST(JsonWrite, DoublesReadBackExactly) {
    // Mixes values without a finite binary form with the smallest normal and the largest double,
    // where a lost digit or a wrong exponent would show.
    for (double d : {0.1, 1.0 / 3.0, 721692800.123456, 1e-7, 123456789012345680.0, 2.2250738585072014e-308,
                     std::numeric_limits<double>::max()}) {
        const std::string text = writeJson(Json(d));
        // Compared with == and no tolerance. strtod is a reader independent of parseJson, so a
        // mistake shared by writer and parser cannot cancel itself out here.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
        EXPECT_EQ(parseJson(text).get<double>(), d) << text;
    }
}

// The phone's encoder writes round values as integers and small ones in plain decimal notation
// down to 1e-6; a commitment over a date hashes this text on both sides, so it must match byte
// for byte. Python's json module is the referee wherever its notation is the same: it writes
// integral doubles with a trailing ".0" and switches to exponent form below 1e-4.
TEST(JsonWrite, RoundAndTinyDoublesTakeThePhoneNotation) {
    // pythonAgrees marks the rows where Python's text is the same once a trailing ".0" is removed;
    // the others are checked against the literal text alone.
    struct Row {
        double value;
        const char* text;
        bool pythonAgrees;
    };
    // The rows sit on both sides of each change of notation: 9999999999999998 is still an integer
    // and 1e16 takes an exponent, 0.000001 is still decimal and 9.99e-7 takes an exponent.
    // Exponents have a sign and at least two digits, as in 1e-07.
    const std::vector<Row> rows = {
        {800000000.0, "800000000", true},
        {100000.0, "100000", true},
        {-1e15, "-1000000000000000", true},
        {9007199254740992.0, "9007199254740992", true},
        {9999999999999998.0, "9999999999999998", true},
        {1e16, "1e+16", true},
        {1.5e20, "1.5e+20", true},
        {721692800.5, "721692800.5", true},
        {0.0001, "0.0001", true},
        {-0.00012345, "-0.00012345", true},
        {0.00001, "0.00001", false},
        {0.000001, "0.000001", false},
        {0.0000012345678901234567, "0.0000012345678901234567", false},
        {0.0000001, "1e-07", true},
        {9.99e-7, "9.99e-07", true},
    };
    // The script prints one line per argument in argument order, which lets the second loop match
    // lines to rows by position.
    std::string command = "/usr/bin/python3 -c 'import json,sys\n"
                          "for h in sys.argv[1:]: print(json.dumps(float.fromhex(h)))'";
    for (const auto& row : rows) {
        char hex[64];
        // Hexadecimal notation carries the double exactly, so Python gets the same bits and no
        // decimal conversion comes in between.
        std::snprintf(hex, sizeof hex, "%a", row.value);
        command += std::string(" ") + hex;
        const std::string text = writeJson(Json(row.value));
        EXPECT_EQ(text, row.text) << row.text;
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), row.value) << text;
    }
    // Started once, after the loop has added all rows to the command.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128];
    for (const auto& row : rows) {
        // A line is read for each row, also where Python's notation differs; skipping one would
        // shift the lines that follow against their rows.
        ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr) << command;
        std::string referee(line);
        // Removes the newline that fgets keeps.
        referee.pop_back();
        // Turns Python's "800000000.0" into "800000000". A text such as "0.0001" does not end in
        // ".0" and stays as it is.
        if (referee.ends_with(".0")) referee.resize(referee.size() - 2);
        if (row.pythonAgrees) {
            EXPECT_EQ(writeJson(Json(row.value)), referee) << row.text;
        }
    }
    // A status other than 0 means that the script failed, even if the lines read so far looked
    // right.
    ASSERT_EQ(pclose(pipe), 0) << command;
}

TEST(JsonWrite, NonFiniteNumbersAndBinaryCannotBeWritten) {
    // The NaN sits in a nested array behind members that can be written, so the error has to come
    // out of the recursion and not just from a check of the top value.
    const Json nan = object({{"ok", 1}, {"inner", Json::array({1, std::nan("")})}});
    // The refusal must not depend on the form, so each bad value is tried in all three.
    for (auto form : {JsonForm::plain, JsonForm::canonical, JsonForm::log}) {
        EXPECT_THROW(writeJson(nan, form), JsonEncodeError);
        EXPECT_THROW(writeJson(Json(std::numeric_limits<double>::infinity()), form), JsonEncodeError);
        EXPECT_THROW(writeJson(Json(-std::numeric_limits<double>::infinity()), form), JsonEncodeError);
        // Binary is a value type of nlohmann's library without a counterpart in JSON text.
        EXPECT_THROW(writeJson(Json::binary({1, 2}), form), JsonEncodeError);
    }
}

// Python's json module, with sorted keys and no whitespace, is the referee for the canonical
// form (its only difference is that it leaves "/" unescaped).
TEST(JsonWrite, CanonicalFormMatchesPythonReferee) {
    // Between them the documents hold escapes, non-ASCII keys and values, both 64-bit integer
    // limits, nested objects with unsorted keys and two scalars at the top level.
    const std::vector<Json> documents = {
        parseJson(R"({"version":2,"server":"wss://relay.example:8443/signal","room":"ab","token":"cd",)"
                  R"("key":"+/8AAA==","expires":721692800.5,"name":"Zoë’s \"Mac\"\n\t/","durableHostID":"ef"})"),
        parseJson(R"({"publicKey":"AAEC","nonce":"/w==","nested":{"Zeta":[1,-2,{"b":null,"A":true}],"alpha":{}}})"),
        parseJson(R"({"é":"\u0001\u001f\u007f","e":"😀","E":18446744073709551615,"f":-9223372036854775808})"),
        Json(nullptr),
        Json("a/b"),
    };
    const std::string dir = ::testing::TempDir();
    // Python sorts keys by code point, which is the same order as by UTF-8 bytes. Replacing "/" in
    // the finished text is sound because a slash can occur only inside strings. The result is
    // written as bytes, so the locale's encoding has no influence.
    std::string command =
        "/usr/bin/python3 -c 'import json,sys\n"
        "for f in sys.argv[1:]:\n"
        "  d=json.load(open(f,encoding=\"utf-8\"))\n"
        "  s=json.dumps(d,sort_keys=True,separators=(\",\",\":\"),ensure_ascii=False).replace(\"/\",\"\\\\/\")\n"
        "  sys.stdout.buffer.write(s.encode(\"utf-8\")+b\"\\n\")'";
    // Collects the canonical texts in the order in which the files are put on the command line,
    // each with the newline the script adds.
    std::string expected;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const std::string in = dir + "/json-referee-" + std::to_string(i) + ".json";
        // Python gets the plain form, whose keys are unsorted, so the sorting is its own work. The
        // temporary stream is closed at the end of this statement, so the file is complete before
        // the script opens it.
        std::ofstream(in, std::ios::binary) << writeJson(documents[i], JsonForm::plain);
        command += " " + in;
        expected += writeJson(documents[i], JsonForm::canonical) + "\n";
    }
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string referee;
    char buf[4096];
    // Reads up to the end of the output before pclose, since closing early could break the
    // script's writing. The length is passed on, so the bytes are kept as they are.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) referee.append(buf, n);
    ASSERT_EQ(pclose(pipe), 0) << command;
    EXPECT_EQ(expected, referee);
}

TEST(JsonParse, RejectsMalformedTextInvalidUtf8AndDeepNesting) {
    // Texts with a NUL are given with their length, as the constructor would otherwise stop at it.
    // The last entry is balanced and one level too deep, so the depth alone is its fault.
    for (std::string bad : {std::string("{"), std::string("{\"a\":1,}"), std::string("[1] 2"), std::string(""),
                            std::string("\"\xC3\""), std::string("\"\xED\xA0\x80\""), std::string("\"\\ud800\""),
                            std::string("{'a':1}"), std::string("NaN"), std::string("1e400"),
                            // A NUL byte does not end the text early.
                            std::string("[1]\0", 4), std::string("{}\0{\"a\"", 6),
                            std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']')}) {
        // The message is cut to 20 characters because the nested text is very long.
        EXPECT_THROW(parseJson(bad), JsonDecodeError) << bad.substr(0, 20);
    }
    // Exactly kJsonMaxDepth levels are still allowed; together with the last row above this fixes
    // the limit to the level.
    EXPECT_NO_THROW(parseJson(std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']')));
    // Brackets inside strings do not count towards the depth.
    EXPECT_NO_THROW(parseJson("[\"" + std::string(2000, '[') + "\\\"{\"]"));
}

TEST(JsonParse, LimitsKeysPerObjectButNotColonsInStringsOrArrays) {
    // Builds n different keys, each with the value "a:b": n = 2 gives {"0":"a:b","1":"a:b"}. A
    // reader that also counted colons inside strings would come to 2n and refuse an object at the
    // limit.
    auto objectWithKeys = [](int n) {
        std::string s = "{";
        for (int i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"a:b\"";
        return s + "}";
    };
    EXPECT_NO_THROW(parseJson(objectWithKeys(kJsonMaxObjectKeys)));
    EXPECT_THROW(parseJson(objectWithKeys(kJsonMaxObjectKeys + 1)), JsonDecodeError);
    // The limit is per object: many small objects are fine.
    std::string many = "[";
    // Three objects, each exactly at the limit, hold three times as many keys together. A counter
    // that is not kept per object would refuse the text.
    for (int i = 0; i < 3; ++i) many += (i ? "," : "") + objectWithKeys(kJsonMaxObjectKeys);
    EXPECT_NO_THROW(parseJson(many + "]"));
}

TEST(JsonParse, KeepsInsertionOrderAndExactIntegers) {
    // Both integers would change if they went through a double: 18446744073709551615 would be
    // rounded to 18446744073709551616.
    const Json v = parseJson(R"({"b":18446744073709551615,"a":-9223372036854775808,"c":[1.5,"x/y"]})");
    // "b" stays in front of "a". The call names no form, and the expected text with its unsorted
    // keys and escaped slash shows that the default is plain.
    EXPECT_EQ(writeJson(v), R"({"b":18446744073709551615,"a":-9223372036854775808,"c":[1.5,"x\/y"]})");
}

TEST(JsonDecode, IntegersAreExactAtTheLimitsAndRejectOutOfRange) {
    using I64 = std::int64_t;
    using U64 = std::uint64_t;
    // The largest and smallest value of each type must come back unchanged; the table further down
    // has the neighbours just outside.
    EXPECT_EQ(decodeJsonValue<I64>(parseJson("9223372036854775807"), "n"), std::numeric_limits<I64>::max());
    EXPECT_EQ(decodeJsonValue<I64>(parseJson("-9223372036854775808"), "n"), std::numeric_limits<I64>::min());
    EXPECT_EQ(decodeJsonValue<U64>(parseJson("18446744073709551615"), "n"), std::numeric_limits<U64>::max());
    EXPECT_EQ(decodeJsonValue<U64>(parseJson("0"), "n"), 0u);
    EXPECT_EQ(decodeJsonValue<int>(parseJson("-2147483648"), "n"), std::numeric_limits<int>::min());
    EXPECT_EQ(decodeJsonValue<std::uint32_t>(parseJson("4294967295"), "n"), 4294967295u);
    EXPECT_EQ(decodeJsonValue<std::uint8_t>(parseJson("255"), "n"), 255);
    EXPECT_EQ(decodeJsonValue<std::uint16_t>(parseJson("65535"), "n"), 65535);
    // Integral numbers written with a fraction or exponent are accepted.
    EXPECT_EQ(decodeJsonValue<I64>(parseJson("1.0"), "n"), 1);
    // Read as the double -100.0, which has no fractional part and therefore counts as an integer.
    EXPECT_EQ(decodeJsonValue<I64>(parseJson("-1e2"), "n"), -100);
    EXPECT_EQ(decodeJsonValue<U64>(parseJson("1.5e1"), "n"), 15u);
    // Negative zero is integral as well and loses its sign in the integer type.
    EXPECT_EQ(decodeJsonValue<I64>(parseJson("-0.0"), "n"), 0);

    // Each row brings its own call, because the target type differs. -9223372036854775809 and
    // -9223372036854775808.5 do not fit a 64-bit integer and are both rounded to -2^63 as doubles.
    // A plain cast would turn them into the valid minimum, so the decoder has to refuse a double
    // of that size.
    const std::vector<std::pair<std::string, std::function<void(const Json&)>>> rejected = {
        {"9223372036854775808", [](const Json& j) { decodeJsonValue<I64>(j, "n"); }},
        {"-9223372036854775809", [](const Json& j) { decodeJsonValue<I64>(j, "n"); }},
        {"-9223372036854775808.5", [](const Json& j) { decodeJsonValue<I64>(j, "n"); }},
        {"1e19", [](const Json& j) { decodeJsonValue<I64>(j, "n"); }},
        {"18446744073709551616", [](const Json& j) { decodeJsonValue<U64>(j, "n"); }},
        {"-1", [](const Json& j) { decodeJsonValue<U64>(j, "n"); }},
        {"0.5", [](const Json& j) { decodeJsonValue<U64>(j, "n"); }},
        {"2147483648", [](const Json& j) { decodeJsonValue<int>(j, "n"); }},
        {"-2147483649", [](const Json& j) { decodeJsonValue<int>(j, "n"); }},
        {"4294967296", [](const Json& j) { decodeJsonValue<std::uint32_t>(j, "n"); }},
        {"-1", [](const Json& j) { decodeJsonValue<std::uint32_t>(j, "n"); }},
        {"256", [](const Json& j) { decodeJsonValue<std::uint8_t>(j, "n"); }},
        {"1.5", [](const Json& j) { decodeJsonValue<I64>(j, "n"); }},
        {"true", [](const Json& j) { decodeJsonValue<I64>(j, "n"); }},
        {"\"1\"", [](const Json& j) { decodeJsonValue<I64>(j, "n"); }},
        {"null", [](const Json& j) { decodeJsonValue<I64>(j, "n"); }},
    };
    for (const auto& row : rejected) {
        // Parsed outside decodeError: these texts are valid JSON, and the error under test has to
        // come from the decoder.
        const Json j = parseJson(row.first);
        // Looks for the name given to decodeJsonValue followed by a colon, which also proves that
        // an error was thrown.
        EXPECT_THAT(decodeError([&] { row.second(j); }), HasSubstr("n: ")) << row.first;
    }
}

TEST(JsonDecode, OtherTypesAreStrict) {
    // An integer in the text is accepted where a double is wanted; the reverse holds for integral
    // values only.
    EXPECT_EQ(decodeJsonValue<double>(parseJson("1"), "d"), 1.0);
    // Both sides are rounded to 2^64, the nearest double, so this conversion may lose precision
    // without an error.
    EXPECT_EQ(decodeJsonValue<double>(parseJson("18446744073709551615"), "d"), 18446744073709551615.0);
    EXPECT_EQ(decodeJsonValue<double>(parseJson("-2.5e-3"), "d"), -2.5e-3);
    EXPECT_EQ(decodeJsonValue<bool>(parseJson("false"), "b"), false);
    EXPECT_EQ(decodeJsonValue<std::string>(parseJson("\"a\\/b\""), "s"), "a/b");
    // Bytes are read from a Base64 string: "Zm9v" stands for the three bytes of "foo".
    EXPECT_EQ(decodeJsonValue<Bytes>(parseJson("\"Zm9v\""), "k"), toBytes("foo"));
    EXPECT_EQ(decodeJsonValue<std::vector<std::string>>(parseJson("[\"a\",\"b\"]"), "v"),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(decodeJsonValue<std::vector<Bytes>>(parseJson("[\"AA==\"]"), "v"), std::vector<Bytes>{Bytes{0}});
    // Elements of type Json are taken as they are, so a null in the array is no error here.
    EXPECT_EQ(decodeJsonValue<std::vector<Json>>(parseJson("[null,1]"), "v").size(), 2u);
    EXPECT_EQ(decodeJsonValue<Json>(parseJson("{\"a\":[1]}"), "j"), parseJson("{\"a\":[1]}"));

    // From here on there is no conversion between kinds: a quoted number is not a number, and 1 is
    // not true.
    EXPECT_THAT(decodeError([] { decodeJsonValue<double>(parseJson("\"1\""), "d"); }), HasSubstr("d: "));
    EXPECT_THAT(decodeError([] { decodeJsonValue<bool>(parseJson("1"), "b"); }), HasSubstr("b: "));
    EXPECT_THAT(decodeError([] { decodeJsonValue<std::string>(parseJson("1"), "s"); }), HasSubstr("s: "));
    // Three characters are no complete Base64 group; without its padding the text is refused
    // rather than decoded in part.
    EXPECT_THAT(decodeError([] { decodeJsonValue<Bytes>(parseJson("\"Zm9\""), "k"); }), HasSubstr("k: "));
    EXPECT_THAT(decodeError([] { decodeJsonValue<Bytes>(parseJson("[1]"), "k"); }), HasSubstr("k: "));
    // An error in an element adds its index, counted from 0, to the name: the third element is
    // items[2].
    EXPECT_THAT(decodeError([] { decodeJsonValue<std::vector<std::int64_t>>(parseJson("[1,2,\"x\"]"), "items"); }),
                HasSubstr("items[2]: "));
    // When the value is not an array at all, the error carries the plain name without an index.
    EXPECT_THAT(decodeError([] { decodeJsonValue<std::vector<bool>>(parseJson("{}"), "flags"); }),
                HasSubstr("flags: "));
}

TEST(JsonObject, RequiredOptionalNullAndUnknownKeys) {
    // "gone" is present but null, which separates a null member from a missing one in the checks
    // below.
    const Json doc = parseJson(R"({"name":"Mac","count":3,"gone":null,"extra":{"x":1},)"
                               R"("invitation":{"key":"AA==","inner":{"n":"x"}}})");
    const JsonObject o(doc);
    EXPECT_EQ(o.get<std::string>("name"), "Mac");
    EXPECT_EQ(o.get<int>("count"), 3);
    EXPECT_EQ(o.optional<int>("count"), 3);
    // optional treats null and a missing key alike; has and optionalObject follow the same rule
    // below.
    EXPECT_EQ(o.optional<int>("gone"), std::nullopt);
    EXPECT_EQ(o.optional<int>("missing"), std::nullopt);
    EXPECT_TRUE(o.has("name"));
    EXPECT_FALSE(o.has("gone"));
    EXPECT_FALSE(o.has("missing"));
    EXPECT_FALSE(o.optionalObject("gone"));
    EXPECT_TRUE(o.optionalObject("extra"));
    EXPECT_EQ(o.object("invitation").get<Bytes>("key"), Bytes{0});

    // get requires a value, so a missing key and a null are both errors that name the key.
    EXPECT_THAT(decodeError([&] { o.get<int>("missing"); }), HasSubstr("missing: "));
    EXPECT_THAT(decodeError([&] { o.get<int>("gone"); }), HasSubstr("gone: "));
    // Optional does not mean lenient: a value that is present with the wrong type is an error, not
    // nullopt.
    EXPECT_THAT(decodeError([&] { o.optional<std::string>("count"); }), HasSubstr("count: "));
    // Each nested object adds its key to the path, so the message shows the full way from the root
    // to the bad value.
    EXPECT_THAT(decodeError([&] { o.object("invitation").object("inner").get<int>("n"); }),
                HasSubstr("invitation.inner.n: "));
    EXPECT_THAT(decodeError([&] { o.object("name"); }), HasSubstr("name: "));
    // The same rule for objects: a number in that place is refused, while a null gave an empty
    // result above.
    EXPECT_THAT(decodeError([&] { o.optionalObject("count"); }), HasSubstr("count: "));
    const Json array = parseJson("[]");
    // The constructor itself checks the type, and even an empty array does not pass for an object
    // without members.
    EXPECT_THROW(JsonObject{array}, JsonDecodeError);
}

}  // namespace
