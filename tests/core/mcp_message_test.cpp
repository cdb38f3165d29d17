/*
 * Checks both directions of the JSON-RPC line format. request_line and method_not_found_line must
 * write exact bytes, and read_message_line must sort each incoming line into a Reply, a
 * ServerRequest, a Notification or nothing. describe flattens every reading into one string, so
 * each table row compares plain text and a failure prints the input line beside what it read as.
 */
#include "tools/mcp_message.h"

#include <gtest/gtest.h>

using namespace fenmarlo;

namespace {

// An absent value prints as "none". The table shows a JSON null result or params also reads as
// absent, so both look the same here.
std::string optional_text(const std::optional<JsonValue>& value)
{
    return value ? json_compact_text(*value) : "none";
}

// One line of text per message, so a table can say what a line reads as.
std::string describe(std::string_view line)
{
    // An empty result from read_message_line means the line fit no shape at all.
    auto message = read_message_line(line);
    if (!message)
        return "unreadable";
    // reply_error_diagnostic_text prints either None or Some(JsonRpcError { ... }), which is the
    // text the client tests see after "Request failed: ".
    if (auto* reply = std::get_if<Reply>(&*message))
        return "reply " + std::to_string(reply->id) + " result " + optional_text(reply->result) + " error " +
            reply_error_diagnostic_text(reply->error);
    // Checked after Reply, so the shapes are tried in the same order the reader reports them.
    if (auto* request = std::get_if<ServerRequest>(&*message))
        return "request " + std::to_string(request->id) + " " + request->method + " params " +
            optional_text(request->params);
    // Whatever is neither a reply nor a request is taken as a notification; std::get throws
    // bad_variant_access if the message holds any other alternative.
    auto& notification = std::get<Notification>(*message);
    return "notification '" + notification.method + "' params " + optional_text(notification.params);
}

} // namespace

// Key order in written lines is id, method, params, jsonrpc, and every line ends in a single "\n".
TEST(McpMessage, WrittenLines)
{
    EXPECT_EQ(
        request_line(0, "tools/list", std::nullopt), "{\"id\":0,\"method\":\"tools/list\",\"jsonrpc\":\"2.0\"}\n");
    // The worked count is {"id":0,"method":"tools/list","jsonrpc":"2.0"}, which is 46 bytes, plus
    // the line feed, making 47.
    EXPECT_EQ(request_line(0, "tools/list", std::nullopt).size(), 47u);

    // Keys are given as name then arguments, and as q then n. The expected line has them sorted:
    // arguments before name, n before q.
    auto params = JsonValue::parse(R"({"name":"t","arguments":{"q":7,"n":5}})");
    EXPECT_EQ(request_line(0, "tools/call", params),
        "{\"id\":0,\"method\":\"tools/call\",\"params\":{\"arguments\":{\"n\":5,\"q\":7},\"name\":\"t\"},"
        "\"jsonrpc\":\"2.0\"}\n");
    // A JSON null is still params; only "no params" leaves the key out.
    EXPECT_EQ(request_line(3, "m", JsonValue()), "{\"id\":3,\"method\":\"m\",\"params\":null,\"jsonrpc\":\"2.0\"}\n");
    // Text is escaped as JSON requires; non-ASCII stays as its UTF-8 bytes.
    EXPECT_EQ(request_line(0, "a\"\\\n\x01/\xc3\xa9", std::nullopt),
        "{\"id\":0,\"method\":\"a\\\"\\\\\\n\\u0001/\xc3\xa9\",\"jsonrpc\":\"2.0\"}\n");

    // This is the answer sent for a request from the server. It echoes the server's id and names
    // the method after the colon.
    EXPECT_EQ(method_not_found_line(7, "ping"),
        "{\"id\":7,\"error\":{\"code\":-32601,\"message\":\"Method not found: ping\"},\"jsonrpc\":\"2.0\"}\n");
}

// The rows cover the readable shapes with their defaults, the array form, and every rule that
// makes a line unreadable.
TEST(McpMessage, ReadShapes)
{
    struct Case {
        std::string line;
        std::string reads_as;
    };
    // Ids must be unsigned 64-bit integers: 18446744073709551615 reads, while one more, -1, 1.0,
    // "0" and null do not. Error codes must fit a signed 32-bit integer, so 2147483648 fails and
    // -2147483648 reads. A key repeated at the top level or inside the error object makes the line
    // unreadable. Inside result the last duplicate wins, so {"a":1,"a":2} reads as {"a":2}.
    const Case cases[] = {
        // Replies: every key optional, defaults id 0 and no result or error.
        {R"({"jsonrpc":"2.0","id":0,"result":{"b":1,"a":2}})"
         "\n",
            R"(reply 0 result {"a":2,"b":1} error None)"},
        {R"({"result":1})", "reply 0 result 1 error None"},
        {"{}", "reply 0 result none error None"},
        {R"({"id":0,"result":null})", "reply 0 result none error None"},
        {R"({"id":0,"result":1,"jsonrpc":"1.0"})", "reply 0 result 1 error None"},
        {R"({"id":18446744073709551615,"result":true})", "reply 18446744073709551615 result true error None"},
        {R"({"id":0,"result":{"a":1,"a":2}})", R"(reply 0 result {"a":2} error None)"},
        {"  {\"result\":1}\t\r\n", "reply 0 result 1 error None"},
        {R"({"id":0,"result":1,"error":{"code":1,"message":"m"}})",
            R"(reply 0 result 1 error Some(JsonRpcError { code: 1, message: "m", data: None }))"},
        // The error object, read leniently.
        {R"({"id":0,"error":{"code":-32601,"message":"Method not found","data":{"x":[1]}}})",
            R"(reply 0 result none error Some(JsonRpcError { code: -32601, message: "Method not found", data: Some(Object {"x": Array [Number(1)]}) }))"},
        {R"({"id":0,"error":{}})",
            R"(reply 0 result none error Some(JsonRpcError { code: 0, message: "", data: None }))"},
        {R"({"id":0,"error":null})", "reply 0 result none error None"},
        {R"({"id":0,"error":{"code":1,"data":null,"extra":[],"extra2":1}})",
            R"(reply 0 result none error Some(JsonRpcError { code: 1, message: "", data: None }))"},
        {R"({"id":0,"error":{"code":-2147483648,"message":"a\"b\n"}})",
            R"(reply 0 result none error Some(JsonRpcError { code: -2147483648, message: "a\"b\n", data: None }))"},
        {R"({"id":0,"error":[5,"m","d"]})",
            R"(reply 0 result none error Some(JsonRpcError { code: 5, message: "m", data: Some(String("d")) }))"},
        {R"({"id":0,"error":[5]})",
            R"(reply 0 result none error Some(JsonRpcError { code: 5, message: "", data: None }))"},
        {R"({"id":0,"error":[5,"m",null,1]})", "unreadable"},
        {R"({"id":0,"error":{"code":1.5}})", "unreadable"},
        {R"({"id":0,"error":{"code":2147483648}})", "unreadable"},
        {R"({"id":0,"error":{"message":null}})", "unreadable"},
        {R"({"id":0,"error":{"code":1,"code":2}})", "unreadable"},
        {R"({"id":0,"error":"boom"})", "unreadable"},
        // Reply keys and values that do not fit.
        {R"({"id":0,"result":1,"extra":1})", "unreadable"},
        {R"({"id":"0","result":1})", "unreadable"},
        {R"({"id":-1,"result":1})", "unreadable"},
        {R"({"id":1.0,"result":1})", "unreadable"},
        {R"({"id":18446744073709551616,"result":1})", "unreadable"},
        {R"({"id":null,"result":1})", "unreadable"},
        {R"({"id":0,"id":0,"result":1})", "unreadable"},
        {R"({"id":0,"result":1,"jsonrpc":2})", "unreadable"},
        // Requests from the server: id, method and jsonrpc required.
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "request 7 ping params none"},
        {R"({"id":7,"method":"ping","params":{"a":1},"jsonrpc":"2.0"})", R"(request 7 ping params {"a":1})"},
        {R"({"id":7,"method":"ping","params":null,"jsonrpc":"2.0"})", "request 7 ping params none"},
        {R"({"id":7,"method":"ping"})", "unreadable"},
        {R"({"id":7,"method":"ping","jsonrpc":"2.0","result":1})", "unreadable"},
        // Notifications: no id; nothing required.
        {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})",
            R"(notification 'notifications/message' params {"level":"info"})"},
        {R"({"method":"x"})", "notification 'x' params none"},
        {R"({"params":[1]})", "notification '' params [1]"},
        {R"({"method":5})", "unreadable"},
        {R"({"method":"x","method":"y"})", "unreadable"},
        // An array in place of the object names the members by position, in the
        // key order of the first shape that fits: reply, request, notification.
        {"[1,2]", "reply 1 result 2 error None"},
        {"[]", "reply 0 result none error None"},
        {R"([0,{"b":1,"a":2},null,"2.0"])", R"(reply 0 result {"a":2,"b":1} error None)"},
        {R"([0,null,{"code":5,"message":"m"}])",
            R"(reply 0 result none error Some(JsonRpcError { code: 5, message: "m", data: None }))"},
        {R"([0,null,[5,"m"]])",
            R"(reply 0 result none error Some(JsonRpcError { code: 5, message: "m", data: None }))"},
        {R"([0,null,{"code":1,"code":2}])", "unreadable"},
        {R"([7,"ping",5,"2.0"])", "request 7 ping params 5"},
        {R"(["x",[1]])", "notification 'x' params [1]"},
        {R"([0,1,null,"2.0",5])", "unreadable"},
        {R"([{"jsonrpc":"2.0","id":0,"result":{}}])", "unreadable"},
        // Not one JSON value that fits a shape.
        {"", "unreadable"},
        {"\n", "unreadable"},
        {"\r\n", "unreadable"},
        {R"("text")", "unreadable"},
        {R"({"result":1} x)", "unreadable"},
        {R"({"result":1}{})", "unreadable"},
        {"test tool server: starting\n", "unreadable"},
        {"{\"result\":\"\xff\"}", "unreadable"},
    };
    // On a mismatch, the streamed line shows which input was read wrongly.
    for (const auto& c : cases)
        EXPECT_EQ(describe(c.line), c.reads_as) << c.line;
}
