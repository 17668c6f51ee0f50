// MCP client: the server list file, one JSON-RPC connection per server over
// the child's standard streams, start-up with handshake and tool listing, and
// how the servers' tools are offered to the model and called.
//
// Everything here runs on the agent worker thread, except the standard-error
// collector, which only appends to its client's shared buffer.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "tools/declarations.hpp"

namespace tw {

// ---- The server list ("mcp_servers.json") -------------------------------

struct McpServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the inherited environment
};

struct McpConfig {
  std::vector<McpServerConfig> servers;
};

std::string mcp_config_path();
// Never fails: a missing, unreadable or invalid file gives an empty list.
McpConfig load_mcp_config();
// An empty list when there is no file; the error says why a file that is
// there cannot be used (commands must not save over such a file).
Result<McpConfig> read_mcp_config_file();
// Written with save_settings_file; a new file is owner-only, an existing one
// keeps its permission bits.
Result<void> save_mcp_config(const McpConfig& config);
// Replaces every entry of the same name and appends the new one at the end.
void mcp_config_add_server(McpConfig& config, McpServerConfig server);
// True when at least one entry was removed.
bool mcp_config_remove_server(McpConfig& config, std::string_view name);

// The file's text and its reading, apart from the file itself.
std::string write_mcp_config(const McpConfig& config);
Result<McpConfig> read_mcp_config(std::string_view text);

// ---- JSON-RPC records ------------------------------------------------------

struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::optional<std::uint64_t> id;
  std::string method;
  std::optional<Json> params;
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<std::uint64_t> id;
  std::optional<Json> result;
  std::optional<JsonRpcError> error;
};

struct McpTool {
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> input_schema;  // "inputSchema", any JSON kind, as received
};

JsonRpcRequest build_jsonrpc_request(std::optional<std::uint64_t> id, std::string method,
                                     std::optional<Json> params = std::nullopt);
// One line of compact JSON, keys jsonrpc, id, method, params; no line end.
std::string serialize_jsonrpc_request(const JsonRpcRequest& request);
// Reads one reply line's JSON text (object or positional array form).
Result<JsonRpcResponse> read_jsonrpc_response(std::string_view text);
// The readable McpTool elements of a tools array, in order; others are skipped.
std::vector<McpTool> deserialize_mcp_tools(const Json& tools);

// ---- One connection --------------------------------------------------------

constexpr std::uint64_t MCP_REQUEST_TIMEOUT_SECS = 30;
constexpr std::size_t MCP_MAX_OTHER_LINES = 1000;
constexpr std::size_t MCP_STDERR_LIMIT = 32768;
// Longest reply line read; a longer one fails the request with MCP_TOO_BIG_TEXT.
constexpr std::size_t MCP_MAX_LINE_BYTES = std::size_t{64} << 20;
inline constexpr std::string_view MCP_TOO_BIG_TEXT = "MCP server sent a response too big (over 64 MiB)";
// Before a request, the output already waiting is dropped: what can be read
// at once, plus what a writer blocked on a full pipe adds within
// MCP_DRAIN_REFILL of each read, for at most MCP_DRAIN_MOST.
constexpr std::chrono::milliseconds MCP_DRAIN_REFILL{10};
constexpr std::chrono::milliseconds MCP_DRAIN_MOST{100};
inline constexpr std::string_view MCP_STDERR_MARKER = "[... stderr truncated]\n";

// A server's standard error as collected so far; shared by the client and its
// collector thread.
struct McpStderrBuffer {
  std::mutex mutex;
  std::string text;
  bool finished = false;  // the collector has stopped
  std::condition_variable finished_cv;

  std::string snapshot();
};

// The collector thread's body: appends fd's lines to buffer under the cap,
// decoded as UTF-8 with invalid bytes replaced; reads on to the end of the
// stream (or a read error) and then closes fd.
void collect_server_stderr(int fd, std::shared_ptr<McpStderrBuffer> buffer);

// One running server. Destroying it kills the server's whole process tree
// (SIGKILL, not waited for) and closes its pipes; the collector thread ends
// on its own.
struct McpClient {
  Child child;
  std::string name;
  std::vector<McpTool> tools;
  std::shared_ptr<McpStderrBuffer> stderr_buffer;
  std::uint64_t next_id = 1;
  // How long one request waits for its reply (and for its write).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(MCP_REQUEST_TIMEOUT_SECS)};

  explicit McpClient(Child c) : child(std::move(c)) {}
  McpClient(McpClient&&) noexcept = default;
  McpClient& operator=(McpClient&&) noexcept = default;
};

// Drops the lines already waiting, writes the request and waits for the
// reply with its id, skipping other lines. Error texts: "Failed to access
// stdin", "Write error: {}", "Write newline error: {}", "MCP server '{}' timed
// out after {}s", "Read error: {}", "MCP server closed connection{}",
// "MCP server sent too many non-response lines (limit: 1000)", MCP_TOO_BIG_TEXT,
// MCP_CANCELLED_TEXT. Once `cancelled` answers true the wait for the reply
// ends at once and the server is told (notifications/cancelled); a reply
// that comes later is dropped with the other stray lines.
Result<JsonRpcResponse> mcp_request(McpClient& client, const JsonRpcRequest& request,
                                    const std::function<bool()>& cancelled = {});
inline constexpr std::string_view MCP_CANCELLED_TEXT = "MCP request cancelled";
// How long a wait that can be cancelled reads before it asks again.
constexpr std::chrono::milliseconds MCP_CANCEL_CHECK{50};

// ---- Start-up and tools ------------------------------------------------------

// Starts the server, runs initialize, the initialized notification and
// tools/list. request_timeout bounds each request (tests shorten it).
Result<McpClient> start_mcp_server(
    const McpServerConfig& config,
    std::chrono::milliseconds request_timeout = std::chrono::seconds(MCP_REQUEST_TIMEOUT_SECS));

// "MCP server '{name}' failed to start: {error}": the worker's start-up line.
std::string mcp_startup_failure_line(std::string_view name, std::string_view error);

std::string mcp_function_name(std::string_view server, std::string_view tool);

// One declaration per tool, in server and tool order. The tool's schema goes
// out as parametersJsonSchema without "$schema" keys (the API refuses those
// under "parameters"); a tool without one gets an empty object schema.
std::vector<FunctionDeclaration> mcp_tool_declarations(const std::vector<McpClient>& clients);

// The system-instruction block listing the servers; empty without clients.
std::string mcp_servers_prompt(const std::vector<McpClient>& clients);

struct McpToolTarget {
  McpClient* client;
  std::string tool;
};
// The first client whose "mcp_<server>_" prefix fits the function name.
std::optional<McpToolTarget> resolve_mcp_tool(std::vector<McpClient>& clients, std::string_view function_name);

// tools/call: the reply's result as received, or
// {"error": "MCP tool failed: {}", "server": name, "source": "mcp"}, or
// {"error": CANCELLED_CALL_ERROR} once `cancelled` has ended the wait.
Json call_mcp_tool(McpClient& client, const std::string& tool, const Json& arguments,
                   const std::function<bool()>& cancelled = {});

// The schema as offered to the model: every "$schema" key removed at any depth.
Json strip_schema_keys(Json schema);

}  // namespace tw
