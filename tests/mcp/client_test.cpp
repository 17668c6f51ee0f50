/*
 * Exercises the MCP client from end to end: reading and writing the server list under a temporary
 * home, building and reading JSON-RPC lines, collecting a server's standard error, and driving a
 * scripted Python server whose switches choose how it behaves. Most tests start a real child
 * process through start_ok, and each McpClient holds that child until it goes out of scope.
 * Requests are numbered as the wire record shows: initialize is 1, the initialized notification
 * has no id, tools/list is 3, and calls go on from 4, which several tests rely on. Failures come
 * back either as start errors or as an error object that names the server and the source.
 */
#include "mcp/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config.hpp"
#include "gemini_types.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

// TARNWICK_SOURCE_DIR must expand to a string literal, so that it joins with the rest of the path
// at compile time.
const std::string kFakeServer = TARNWICK_SOURCE_DIR "/tests/mcp/fake_mcp_server.py";
// The system interpreter starts far faster than a version manager's shim.
const std::string kPython = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

// Runs the scripted server under kPython with no extra environment, and puts any switches after
// the script path: fake("f", {"--init", "error"}) gives the args {script, "--init", "error"}.
McpServerConfig fake(const std::string& name, std::vector<std::string> extra = {}) {
  McpServerConfig c{name, kPython, {kFakeServer}, {}};
  c.args.insert(c.args.end(), extra.begin(), extra.end());
  return c;
}

// A failed start is recorded as a non-fatal failure that carries the error text, so the report
// says why the test went wrong.
McpClient start_ok(const McpServerConfig& config, std::chrono::milliseconds timeout = 30s) {
  auto c = start_mcp_server(config, timeout);
  if (!c) ADD_FAILURE() << c.error();
  return std::move(c.value());
}

// Missing parent folders are created first, and the stream is a temporary, so the file is closed
// before any later load reads it.
void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// ---- The server list -------------------------------------------------------

TEST(McpServerList, ReadingRules) {
  // Each text is written to the list file in turn and then loaded. Any broken rule empties the
  // whole list instead of keeping a partial one: a repeated "servers" key, missing args or a
  // number in env each give 0. Extra keys, a null env, a positional array entry and two servers
  // with the same name are all accepted.
  struct Case {
    std::string text;
    std::size_t servers;  // 0 also for an unreadable file
  } cases[] = {
      {R"({"servers":[]})", 0},
      {R"({"servers":[{"name":"a","command":"x","args":[]}]})", 1},
      {R"({"servers":[{"name":"a","command":"x","args":["1"],"env":{"K":"V"}},{"name":"a","command":"y","args":[]}]})",
       2},
      {R"({"other":1,"servers":[{"name":"a","command":"x","args":[],"extra":true}]})", 1},
      {R"({"servers":[{"name":"a","command":"x","args":[],"env":null}]})", 1},
      {R"({"servers":[["a","x",[],{}]]})", 1},
      {R"({"servers":[{"name":"a","command":"x"}]})", 0},
      {R"({"servers":[{"name":"a","command":"x","args":[]}],"servers":[]})", 0},
      {R"({"servers":[{"name":"a","command":"x","args":[],"env":{"K":1}}]})", 0},
      {R"({"servers":{}})", 0},
      {R"({"servers":[]} x)", 0},
      {"", 0},
      {"{\"servers\":[{\"name\":\"\xff\",\"command\":\"x\",\"args\":[]}]}", 0},
  };
  // The home is isolated first, so the path checked below lies inside the temporary folder and
  // starts with no file.
  test::TempDir home;
  test::isolate_home(home);
  const auto path = mcp_config_path();
  EXPECT_EQ(path, config_dir() + "/mcp_servers.json");
  EXPECT_TRUE(load_mcp_config().servers.empty());  // no file at all
  for (const auto& c : cases) {
    write_file(path, c.text);
    EXPECT_EQ(load_mcp_config().servers.size(), c.servers) << c.text;
  }
  // A repeated key inside env keeps its last value, and the map compares in sorted order, so K
  // comes back as "2" and not "1".
  write_file(path,
             R"({"servers":[{"name":"n","command":"c","args":["a","b"],"env":{"K":"1","K":"2","J":"3"}}]})");
  const auto config = load_mcp_config();
  ASSERT_EQ(config.servers.size(), 1u);
  EXPECT_EQ(config.servers[0].args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(config.servers[0].env, (std::map<std::string, std::string>{{"J", "3"}, {"K", "2"}}));
}

TEST(McpServerList, WrittenFormAndRoundTrip) {
  test::TempDir home;
  test::isolate_home(home);
  McpConfig config;
  config.servers.push_back({"docs", "npx", {}, {}});
  // The server list is written with two-space indentation, keys in the order name, command, args,
  // env, and no newline at the end.
  ASSERT_TRUE(save_mcp_config(config));  // creates the folder
  EXPECT_EQ(test::read_file(mcp_config_path()),
            "{\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"name\": \"docs\",\n"
            "      \"command\": \"npx\",\n"
            "      \"args\": [],\n"
            "      \"env\": {}\n"
            "    }\n"
            "  ]\n"
            "}");
  // The second entry has non-empty args and env, so the round trip below checks that both survive
  // being written and read back.
  config.servers.push_back({"fs", "/usr/bin/srv", {"-y", "dir"}, {{"TOKEN", "t"}}});
  ASSERT_TRUE(save_mcp_config(config));
  const auto back = load_mcp_config();
  ASSERT_EQ(back.servers.size(), 2u);
  EXPECT_EQ(back.servers[1].args, config.servers[1].args);
  EXPECT_EQ(back.servers[1].env, config.servers[1].env);
  // write_mcp_config only renders the text; even an empty list keeps its servers key.
  EXPECT_EQ(write_mcp_config(McpConfig{}), "{\n  \"servers\": []\n}");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_dir()), {}), 1);
}

TEST(McpServerList, WriteFailures) {
  test::TempDir home;
  test::isolate_home(home);
  // A plain file sits where the config folder belongs, so creating the folder fails with EEXIST,
  // and its text is expected word for word.
  std::filesystem::create_directories(std::filesystem::path(config_dir()).parent_path());
  write_file(config_dir(), "a file where the folder should be");
  auto r = save_mcp_config({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create config dir: " + config_dir() + ": File exists (os error 17)");

  std::filesystem::remove(config_dir());
  // This time the folder exists but a directory sits at the file's path, so the write itself
  // fails, with EISDIR.
  std::filesystem::create_directories(mcp_config_path());
  r = save_mcp_config({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Write error: " + mcp_config_path() + ": Is a directory (os error 21)");
}

TEST(McpServerList, AddReplacesByNameAndRemoveReports) {
  McpConfig config;
  // Adding a name that already exists drops the old entry and appends the new one at the end:
  // adding a, b, c and then a again leaves b, c, a.
  for (const char* n : {"a", "b", "c"}) mcp_config_add_server(config, {n, "cmd", {}, {}});
  mcp_config_add_server(config, {"a", "new", {}, {}});
  std::vector<std::string> order;
  for (const auto& s : config.servers) order.push_back(s.name + ":" + s.command);
  EXPECT_EQ(order, (std::vector<std::string>{"b:cmd", "c:cmd", "a:new"}));

  // Removing reports whether anything went. After a twin b is appended, both entries named b are
  // removed, which leaves c and a.
  EXPECT_FALSE(mcp_config_remove_server(config, "zz"));
  EXPECT_EQ(config.servers.size(), 3u);
  config.servers.push_back({"b", "twin", {}, {}});
  EXPECT_TRUE(mcp_config_remove_server(config, "b"));
  ASSERT_EQ(config.servers.size(), 2u);
  EXPECT_EQ(config.servers[0].name, "c");
}

// ---- Records -------------------------------------------------------------------

TEST(McpRecords, RequestLinesAndReplies) {
  EXPECT_EQ(serialize_jsonrpc_request(build_jsonrpc_request(3, "tools/list")),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  // Without an id the line is a notification, and the id key is left out entirely.
  EXPECT_EQ(serialize_jsonrpc_request(build_jsonrpc_request(std::nullopt, "notifications/initialized")),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The largest 64-bit id prints in full, the params keys come out sorted, and non-ASCII text is
  // kept as it is and not escaped.
  EXPECT_EQ(serialize_jsonrpc_request(build_jsonrpc_request(18446744073709551615u, "m", Json{{"z", 1}, {"a", "é"}})),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m","params":{"a":"é","z":1}})");

  // A reply is readable as an object with jsonrpc and a non-negative integer or null id, or as a
  // four-element array. A missing jsonrpc, a string, negative or fractional id, a repeated key, an
  // error without a code, or a three-element array each make it unreadable.
  struct Case {
    std::string line;
    bool readable;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", true},
      {R"({"jsonrpc":"2.0","id":null,"result":null,"error":null})", true},
      {R"(["2.0",1,{"a":1},null])", true},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"m","data":[1]}})", true},
      {R"({"id":1,"result":{}})", false},
      {R"({"jsonrpc":"2.0","id":-1})", false},
      {R"({"jsonrpc":"2.0","id":"1"})", false},
      {R"({"jsonrpc":"2.0","id":1.0})", false},
      {R"({"jsonrpc":"2.0","id":1,"id":1})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"no code"}})", false},
      {R"(["2.0",1,{}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_jsonrpc_response(c.line).has_value(), c.readable) << c.line;
}

// ---- Standard error collection -------------------------------------------------------

std::string collect(const std::string& input) {
  // The input goes through a real pipe, so collect_server_stderr reads it just as it would read a
  // child's stream. It returns only at end of file, which comes when the writer closes its end.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // A write may take only part of the input, so the loop goes on from where it stopped and gives
  // up on an error.
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  auto buffer = std::make_shared<McpStderrBuffer>();
  collect_server_stderr(fds[0], buffer);
  writer.join();
  // The finished flag must already be set once collection has returned at end of file.
  EXPECT_TRUE(buffer->finished);
  return buffer->snapshot();
}

TEST(McpStderr, CollectionCapAndMarker) {
  const std::string marker(MCP_STDERR_MARKER);
  const std::string big(40000, 'x');
  const std::string fits(32767, 'y');  // with its "\n" exactly at the limit
  // Lines are kept whole or not at all. In the third case the 30001 bytes of a's fit, the
  // 3001-byte line of b's would pass the 32768-byte limit, so the marker goes in and "ok\n" still
  // fits. In the fourth, 32768 bytes fill the buffer exactly, so even the empty line brings the
  // marker, and nothing follows it. CRLF becomes LF, and a last line without a newline gets one.
  struct Case {
    std::string name, input, expected;
  } cases[] = {
      {"lines", "one\r\ntwo\n\nthree", "one\ntwo\n\nthree\n"},
      {"first line too long", big + "\nshort\n", marker + "short\n"},
      {"marker, then a line that still fits", std::string(30000, 'a') + "\n" + std::string(3000, 'b') + "\nok\n",
       std::string(30000, 'a') + "\n" + marker + "ok\n"},
      {"exactly full, then marker, then nothing", fits + "\n\nmore\n", fits + "\n" + marker},
      // Invalid bytes are replaced and reading goes on to the end.
      {"a line that is not UTF-8", "a\n\xff\xfe\nb\xc3\n\xe2\x82", "a\n\uFFFD\uFFFD\nb\uFFFD\n\uFFFD\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(collect(c.input), c.expected) << c.name;
  EXPECT_EQ(marker.size(), 23u);
}

// ---- Against the scripted server ------------------------------------------------------------

TEST(McpFakeServer, HandshakeToolsAndWireBytes) {
  test::TempDir dir;
  const auto record = dir.str() + "/received";
  {
    // The client lives only in this block. Destroying it ends the server, so the record file is
    // complete when it is read below.
    McpClient c = start_ok(fake("fake", {"--record", record, "--init", "banner"}));
    EXPECT_EQ(c.name, "fake");
    // After the handshake next_id reads 3, the id that tools/list went out with, and the first
    // call below goes out as 4.
    EXPECT_EQ(c.next_id, 3u);
    std::vector<std::string> names;
    for (const auto& t : c.tools) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "bare", "quiet", "stringy", "last"}));
    EXPECT_EQ(c.tools[0].description, "Echo the arguments");
    // A missing description or schema stays empty, while an empty description string is kept. A
    // schema that is a plain string is kept as it is.
    EXPECT_FALSE(c.tools[1].description);
    EXPECT_FALSE(c.tools[1].input_schema);
    EXPECT_EQ(c.tools[2].description, "");
    EXPECT_EQ(c.tools[3].input_schema, Json("just text"));
    EXPECT_FALSE(c.tools[4].description);

    const Json args = {{"text", "héllo"}, {"n", 2}};
    // Arguments pass through unchanged, including non-ASCII text and a value that is not an
    // object.
    EXPECT_EQ(call_mcp_tool(c, "echo", args),
              (Json{{"content", {{{"type", "text"}, {"text", "ok"}}}}, {"arguments", args}}));
    EXPECT_EQ(call_mcp_tool(c, "echo", Json("a string")).at("arguments"), Json("a string"));
  }
  // The record shows the wire form: compact JSON, one request per line, params keys sorted, and
  // ids 1, none, 3, 4 and 5.
  EXPECT_EQ(test::read_file(record),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"tarnwick","version":"0.15.0"},"protocolVersion":"2024-11-05"}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
            "\n"
            R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"
            "\n"
            R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{"n":2,"text":"héllo"},"name":"echo"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":"a string","name":"echo"}})"
            "\n");
}

TEST(McpFakeServer, StartFailures) {
  // Each case fails at a different step: launching the command, initialize, tools/list, a server
  // that writes to stderr and exits, and one that never answers. Where the server wrote to stderr,
  // that text is put in brackets after the closed-connection error.
  struct Case {
    McpServerConfig config;
    std::string error;
  } cases[] = {
      {{"ghost", "tarnwick-no-such-server", {}, {}},
       "Failed to start MCP server 'ghost': No such file or directory (os error 2)"},
      {fake("f", {"--init", "error"}), "MCP init error: unsupported protocol"},
      {fake("f", {"--list", "error"}), "MCP list tools error: listing failed"},
      {fake("f", {"--init", "stderr_exit"}), "MCP server closed connection (stderr: fatal: missing token)"},
      {fake("slow", {"--init", "hang"}), "MCP server 'slow' timed out after 1s"},
  };
  for (const auto& c : cases) {
    // Only the server that never answers gets the short bound: a loaded
    // machine may take longer than that to start the interpreter.
    auto r = start_mcp_server(c.config, c.config.name == "slow" ? 1s : 30s);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The startup failure line puts the server's name in front of the start error, unchanged.
  EXPECT_EQ(mcp_startup_failure_line("ghost", cases[0].error),
            "MCP server 'ghost' failed to start: Failed to start MCP server 'ghost': No such file or directory (os "
            "error 2)");
}

// Four shapes of a tools/list result each give an empty tool list and not a start failure. The
// prompt still names every such server, with nothing after "tools:".
TEST(McpFakeServer, ToolListsThatGiveNoTools) {
  std::vector<McpClient> clients;
  for (const char* mode : {"empty_object", "null", "not_array", "no_tools"}) {
    clients.push_back(start_ok(fake(mode, {"--list", mode})));
    EXPECT_TRUE(clients.back().tools.empty()) << mode;
  }
  const std::string listed =
      "\n\n## Available MCP servers\n- empty_object (tools: )\n- null (tools: )\n- not_array (tools: )\n"
      "- no_tools (tools: )\n\nWhen";
  // Only the opening of the prompt is compared, up to the start of the fixed guidance text.
  EXPECT_EQ(mcp_servers_prompt(clients).substr(0, listed.size()), listed);
}

TEST(McpFakeServer, CallOutcomes) {
  McpClient c = start_ok(fake("fk"));
  c.request_timeout = 1s;  // for the calls that get no answer
  // Failures from the transport or the protocol come back as this object, naming the server and
  // the source, and not as a thrown error.
  const auto failed = [](const std::string& text) {
    return Json{{"error", "MCP tool failed: " + text}, {"server", "fk"}, {"source", "mcp"}};
  };
  // junk999 and junk1000 sit on either side of the limit: 999 lines that are not replies are still
  // followed by the answer, and 1000 fail the call. wrong_id times out like hang, since no line it
  // gets passes for its reply.
  struct Case {
    std::string tool;
    Json result;
  } cases[] = {
      {"banner", {{"banner", true}}},
      {"junk999", {{"after", 999}}},
      {"junk1000", failed("MCP server sent too many non-response lines (limit: 1000)")},
      {"array_reply", {{"positional", true}}},
      {"tool_error", failed("MCP tool call error: Unknown tool: tool_error")},
      {"null_result", failed("No result from MCP tool call")},
      // Lines before the reply may hold any bytes; the reply itself may not.
      {"bad_utf8", {{"fine", true}}},
      {"bad_utf8_reply", failed("Read error: stream did not contain valid UTF-8")},
      {"wrong_id", failed("MCP server 'fk' timed out after 1s")},
      {"hang", failed("MCP server 'fk' timed out after 1s")},
      // Late replies of the failed calls above are skipped by the next one.
      {"banner", {{"banner", true}}},
  };
  // The order matters: the last banner call comes after the timed-out calls, so it proves their
  // late replies are passed over.
  for (const auto& c2 : cases) EXPECT_EQ(call_mcp_tool(c, c2.tool, Json::object()), c2.result) << c2.tool;

  // The text the server wrote to stderr before exiting appears in the error.
  EXPECT_EQ(call_mcp_tool(c, "stderr_exit", {}), failed("MCP server closed connection (stderr: boom: out of cheese)"));
  // A server that died stays; its calls fail.
  ASSERT_TRUE(c.child.wait());  // its end of the input pipe is surely gone
  // The wait above has reaped the server, so this write hits a closed pipe. The call returns the
  // broken-pipe error, and the test goes on running.
  EXPECT_EQ(call_mcp_tool(c, "echo", {}), failed("Write error: Broken pipe (os error 32)"));

  McpClient quiet = start_ok(fake("fk"));
  // A server that exits without writing to stderr gets the bare closed-connection text, with no
  // brackets.
  EXPECT_EQ(call_mcp_tool(quiet, "silent_exit", {}), failed("MCP server closed connection"));

  // Stopped for setting the terminal: ended at once, not waited for.
  McpClient stopped = start_ok(fake("fk"));
  // The bound is long, so a pass shows that the call ended because the server was stopped, not
  // because the time ran out.
  stopped.request_timeout = 60s;
  EXPECT_EQ(call_mcp_tool(stopped, "terminal_stop", {}), failed("MCP server 'fk' needs the terminal (stopped by SIGTTOU)"));
  // The stopped child is ended instead of being left stopped, so its pid soon stops showing as
  // running.
  EXPECT_TRUE(test::eventually([&] { return !test::process_running(stopped.child.pid()); }));

  // An invalid byte on standard error leaves the pipe open: the later log
  // lines do not kill the server, and they are kept.
  McpClient noisy = start_ok(fake("fk"));
  EXPECT_EQ(call_mcp_tool(noisy, "bad_stderr", {}), (Json{{"logged", true}}));
  EXPECT_TRUE(call_mcp_tool(noisy, "echo", Json::object()).contains("content"));
  EXPECT_TRUE(test::eventually([&] { return noisy.stderr_buffer->snapshot().find("log line 2") != std::string::npos; }));
  // The 13 bytes are 3 for the replacement character and 10 for " bad byte\n".
  EXPECT_EQ(noisy.stderr_buffer->snapshot().substr(0, 13), "\uFFFD bad byte\n");
}

// A server's own requests are no replies, even when they carry the pending
// request's id (servers number theirs from 0): its pings are answered with
// their own ids, in the handshake as in a call, and its other requests skipped.
TEST(McpFakeServer, ServerRequestsWithThePendingIdAreNoReplies) {
  // Pings during both initialize and tools/list are answered, so the handshake still finishes and
  // lists the one tool.
  McpClient c = start_ok(fake("fk", {"--init", "ping", "--list", "ping"}), 5s);
  ASSERT_EQ(c.tools.size(), 1u);
  EXPECT_EQ(c.tools[0].name, "after_ping");
  // Builds the pong the server should have received: an empty result with the ping's own id.
  const auto pong = [](Json id) { return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", Json::object()}}; };
  // The call is request 4 (initialize 1, tools/list 3), and so is the server's first ping.
  EXPECT_EQ(call_mcp_tool(c, "server_requests", Json::object()),
            (Json{{"pongs", Json::array({pong(4), pong("srv-1")})}}));
  // A plain call afterwards gets its own reply.
  EXPECT_EQ(call_mcp_tool(c, "echo", Json::object()).at("arguments"), Json::object());
}

// Esc while a server works on a call: the wait ends at once, the server is
// told which request nobody waits for, and the reply it sends later does not
// pass for the next call's.
TEST(McpFakeServer, ACancelEndsTheWaitForACall) {
  test::TempDir dir;
  const auto record = dir.str() + "/received";
  McpClient c = start_ok(fake("fk", {"--record", record}));
  const auto start = std::chrono::steady_clock::now();
  // The cancel check turns true 200 ms after the start, while the slow tool takes 3 s.
  const auto cancelled = [&] { return std::chrono::steady_clock::now() - start >= 200ms; };
  EXPECT_EQ(call_mcp_tool(c, "slow", {{"secs", 3}}, cancelled), (Json{{"error", "Cancelled by the user"}}));
  // Finishing in under 2 s shows that the wait ended on the cancel and not on the server's reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // This echo call is id 5. The slow tool's late reply for id 4 must not be taken as its answer.
  EXPECT_EQ(call_mcp_tool(c, "echo", Json::object()).at("arguments"), Json::object());
  const std::string received = test::read_file(record);
  const std::string told = R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                           R"("params":{"reason":"Cancelled by the user","requestId":4}})"
                           "\n";
  // The record must show the slow call, then the cancel notice for id 4, then the next call, in
  // that order.
  const auto slow_at = received.find(R"("id":4,"method":"tools/call")");
  const auto told_at = received.find(told);
  const auto echo_at = received.find(R"("id":5,"method":"tools/call")");
  ASSERT_NE(told_at, std::string::npos) << received;
  EXPECT_LT(slow_at, told_at);
  EXPECT_LT(told_at, echo_at);
}

TEST(McpFakeServer, LongReplyLinesUpToTheCap) {
  McpClient c = start_ok(fake("fk"));
  // 60 MB is under the line cap, so this reply must arrive whole.
  const std::size_t size = 60'000'000;
  Json got = call_mcp_tool(c, "big", {{"size", size}});
  ASSERT_TRUE(got.contains("text")) << got.dump().substr(0, 300);
  EXPECT_EQ(got["text"].get_ref<const std::string&>().size(), size);
  // The 60 MB reply is released before the next call, so two such buffers are never held at once.
  got = Json();

  // Past the cap the call fails at once; the rest of that line is skipped
  // and the connection goes on.
  EXPECT_EQ(call_mcp_tool(c, "big", {{"size", MCP_MAX_LINE_BYTES}}),
            (Json{{"error", "MCP tool failed: MCP server sent a response too big (over 64 MiB)"},
                  {"server", "fk"},
                  {"source", "mcp"}}));
  // A text of exactly MCP_MAX_LINE_BYTES is over the cap once it is wrapped in the reply's JSON.
  // The connection survives the oversized line, and the next call gets its own reply.
  EXPECT_EQ(call_mcp_tool(c, "banner", {}), (Json{{"banner", true}}));
}

TEST(McpFakeServer, LinesLoggedWhileIdleDoNotCountAgainstTheNextCall) {
  test::TempDir dir;
  const auto done = dir.str() + "/done";
  McpClient c = start_ok(fake("fk"));
  // The chatter tool answers at once and then keeps logging 2000 lines. It creates the done file
  // when it has finished.
  EXPECT_EQ(call_mcp_tool(c, "chatter", {{"lines", 2000}, {"done", done}}), (Json{{"chatter", true}}));
  // Waits up to 1000 × 10 ms, that is 10 s, for the logging to end.
  for (int i = 0; i < 1000 && !std::filesystem::exists(done); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(done));
  // Those 2000 lines arrived while no call was pending, yet this call succeeds, so they did not
  // count toward the 1000-line limit.
  EXPECT_EQ(call_mcp_tool(c, "banner", {}), (Json{{"banner", true}}));
}

TEST(McpFakeServer, AServerThatNotifiesAllTheTimeAnswersAtOnce) {
  // A server that logs every 10 ms is never quiet: the time a call takes
  // beside the server's own must stay small, call after call.
  McpClient c = start_ok(fake("fk", {"--notify-every", "10"}));
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(30ms);  // idle, while notifications pile up
    const auto start = std::chrono::steady_clock::now();
    const Json got = call_mcp_tool(c, "clock", Json::object());
    const auto end = std::chrono::steady_clock::now();
    ASSERT_TRUE(got.contains("sent_ns")) << got.dump();
    // The server's own time runs from receiving the request to sending the reply, measured on its
    // clock.
    const auto server = std::chrono::nanoseconds(got["sent_ns"].get<std::int64_t>() - got["received_ns"].get<std::int64_t>());
    // What is left after subtracting it is the client's own overhead. It must stay under 100 ms,
    // even with about three notifications queued during each 30 ms idle.
    EXPECT_LT(end - start - server, 100ms) << "call " << i;
  }
}

TEST(McpFakeServer, LoneSurrogateInAReply) {
  McpClient c = start_ok(fake("fk"));
  const auto start = std::chrono::steady_clock::now();
  // The cut character comes back as the replacement character, and the reply is still used.
  EXPECT_EQ(call_mcp_tool(c, "cut_emoji", {}), (Json{{"text", "cut \uFFFD"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // answered, not timed out
}

TEST(McpFakeServer, ServerEnvironment) {
  test::TempDir dir;
  // The script writes the variable to the output file and then execs its remaining arguments, so
  // the server still talks on the client's pipes.
  const std::string script = dir.write("srv.sh", "printf '%s' \"$TW_MCP_VALUE\" > \"$TW_OUT\"\nexec \"$@\"\n");
  // sh gets the script, kPython and the server path as its arguments. The value holds a space,
  // which shows it reaches the child as a single word.
  McpServerConfig config{"env", "sh", {script, kPython, kFakeServer}, {{"TW_MCP_VALUE", "v 1"}, {"TW_OUT", dir.str() + "/out"}}};
  McpClient c = start_ok(config);
  EXPECT_EQ(test::read_file(dir.path() / "out"), "v 1");
}

TEST(McpFakeServer, DroppingAClientEndsAGrandchildServer) {
  test::TempDir dir;
  const auto pidfile = dir.str() + "/pid";
  // sh stays as the parent (the command list keeps it from exec'ing).
  auto wrapped = std::make_unique<McpClient>(
      start_ok({"wrapped", "sh", {"-c", "\"$0\" \"$1\" --pidfile \"$2\"; true", kPython, kFakeServer, pidfile}, {}}));
  McpClient other = start_ok(fake("other"));
  // The server writes its own pid, which differs from the direct child's pid because sh stays as
  // its parent.
  const pid_t server = std::stoi(test::read_file(pidfile));
  ASSERT_NE(server, wrapped->child.pid());
  ASSERT_TRUE(test::process_running(server));

  // Only the wrapped client is dropped, while the other client stays alive.
  wrapped.reset();
  // The server sees its input close and leaves (a zombie counts as gone).
  EXPECT_TRUE(test::eventually([&] { return !test::process_running(server); }, 20s));
  // Ending the first server leaves the other client working.
  EXPECT_EQ(call_mcp_tool(other, "banner", {}), (Json{{"banner", true}}));
}

// ---- Routing and the prompt block -------------------------------------------------------------

TEST(McpTools, FunctionNamesRouteToTheFirstMatchingServer) {
  // With no clients, nothing resolves.
  std::vector<McpClient> clients;
  EXPECT_FALSE(resolve_mcp_tool(clients, "mcp_a_x"));
  for (const char* n : {"a", "a_b", "c"}) clients.push_back(start_ok(fake(n)));
  // Names have the form mcp_<server>_<tool>. Servers are tried in list order, and the first whose
  // name plus an underscore follows "mcp_" wins, so mcp_a_b_x goes to a with the tool b_x even
  // though a_b exists. The match is case-sensitive, must start the name, and allows an empty tool.
  struct Case {
    std::string function;
    int client;  // -1: none
    std::string tool;
  } cases[] = {
      {"mcp_a_b_x", 0, "b_x"}, {"mcp_a_echo", 0, "echo"}, {"mcp_a_", 0, ""},  {"mcp_c_echo", 2, "echo"},
      {"mcp_a", -1, ""},       {"mcp_", -1, ""},          {"mcp", -1, ""},    {"mcp_zz_echo", -1, ""},
      {"read_file", -1, ""},   {"MCP_a_echo", -1, ""},    {"xmcp_a_e", -1, ""},
  };
  for (const auto& c : cases) {
    auto r = resolve_mcp_tool(clients, c.function);
    ASSERT_EQ(r.has_value(), c.client >= 0) << c.function;
    if (!r) continue;
    EXPECT_EQ(r->client, &clients[static_cast<std::size_t>(c.client)]) << c.function;
    EXPECT_EQ(r->tool, c.tool) << c.function;
  }
  // The name is built by plain joining. Resolving it against this client list would give server a
  // and the tool b_x.
  EXPECT_EQ(mcp_function_name("a_b", "x"), "mcp_a_b_x");
}

TEST(McpTools, ServersPromptBlock) {
  std::vector<McpClient> clients;
  // With no clients the block is empty, not a heading with nothing under it.
  EXPECT_EQ(mcp_servers_prompt(clients), "");
  clients.push_back(start_ok(fake("fake")));
  clients.push_back(start_ok(fake("none", {"--list", "no_tools"})));
  EXPECT_EQ(mcp_servers_prompt(clients),
            "\n\n## Available MCP servers\n"
            "- fake (tools: echo, bare, quiet, stringy, last)\n"
            "- none (tools: )\n"
            "\nWhen writing code that uses external libraries, ALWAYS use MCP tools (like context7's "
            "resolve-library-id and get-library-docs) to look up correct API usage BEFORE writing code. This "
            "prevents errors from outdated or incorrect API assumptions.");
}

TEST(McpTools, DeclarationsInTheRequestBody) {
  std::vector<McpClient> clients;
  // No clients give no declarations.
  EXPECT_TRUE(mcp_tool_declarations(clients).empty());
  clients.push_back(start_ok(fake("fake")));
  clients.push_back(start_ok(fake("none", {"--list", "no_tools"})));
  GenerateRequest request;
  request.contents = {Content{"user", {text_part("hi")}}};
  request.tools = std::vector<RequestTool>{RequestTool{mcp_tool_declarations(clients), std::nullopt}};
  // Tools without a description get "MCP tool: <name>", while an empty description stays empty. A
  // missing schema becomes an empty object schema, and a string schema passes through unchanged.
  // The server with no tools adds nothing.
  EXPECT_EQ(write_generate_request(request),
            R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"tools":[{"functionDeclarations":[)"
            R"({"description":"Echo the arguments","name":"mcp_fake_echo","parametersJsonSchema":)"
            R"({"additionalProperties":false,"properties":{"inner":{"anyOf":[{}],"type":"object"},)"
            R"("text":{"type":"string"}},"type":"object"}},)"
            R"({"description":"MCP tool: bare","name":"mcp_fake_bare",)"
            R"("parametersJsonSchema":{"properties":{},"type":"object"}},)"
            R"({"description":"","name":"mcp_fake_quiet","parametersJsonSchema":{"properties":{},"type":"object"}},)"
            R"({"description":"MCP tool: stringy","name":"mcp_fake_stringy","parametersJsonSchema":"just text"},)"
            R"({"description":"MCP tool: last","name":"mcp_fake_last",)"
            R"("parametersJsonSchema":{"properties":{},"type":"object"}}]}]})");
}

TEST(McpTools, SchemaKeysRemovedAtAnyDepth) {
  const Json schema = Json::parse(R"({"$schema":"s","type":"object","properties":{"a":{"$schema":"t","items":[
      {"$schema":"u","type":"string"}]}},"additionalProperties":false})");
  // "$schema" is removed from the top, from nested properties and from objects inside arrays.
  EXPECT_EQ(strip_schema_keys(schema),
            Json::parse(R"({"type":"object","properties":{"a":{"items":[{"type":"string"}]}},
                            "additionalProperties":false})"));
  // A value that is not an object comes back unchanged.
  EXPECT_EQ(strip_schema_keys(Json("just text")), Json("just text"));
}

}  // namespace
}  // namespace tw
