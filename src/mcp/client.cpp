#include "mcp/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "config.hpp"
#include "tools/registry.hpp"

namespace tw {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view PROTOCOL_VERSION = "2024-11-05";
constexpr std::string_view CLIENT_NAME = "tarnwick";
constexpr std::string_view CLIENT_VERSION = "0.15.0";
constexpr std::size_t COLLECTOR_BUFFER = 8192;
// How long a closed connection waits for the collector to take the server's
// last standard-error lines, which race the end of its standard output.
constexpr std::chrono::milliseconds STDERR_SETTLE{500};

// ---- Record readers ----------------------------------------------------------

std::map<std::string, std::string> read_string_map(const json::Node& n) {
  if (!n.is_object()) json::throw_invalid_type(n, "a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : n.members) out.insert_or_assign(key, json::read_string(value));
  return out;
}

McpServerConfig read_server_config(const json::Node& n) {
  json::Record r(n, "struct McpServerConfig", {"name", "command", "args", "env"});
  McpServerConfig s;
  s.name = r.req("name", json::read_string);
  s.command = r.req("command", json::read_string);
  s.args = r.req("args", [](const json::Node& a) { return json::read_list(a, json::read_string); });
  if (auto env = r.opt("env", read_string_map)) s.env = std::move(*env);
  return s;
}

JsonRpcError read_jsonrpc_error(const json::Node& n) {
  json::Record r(n, "struct JsonRpcError", {"code", "message", "data"});
  JsonRpcError e;
  e.code = r.req("code", json::read_i64);
  e.message = r.req("message", json::read_string);
  e.data = r.opt("data", json::read_generic);
  return e;
}

// `has_result`, when given, tells "result": null (a result of nothing) from
// no result.
JsonRpcResponse read_response_node(const json::Node& n, bool* has_result = nullptr) {
  json::Record r(n, "struct JsonRpcResponse", {"jsonrpc", "id", "result", "error"});
  JsonRpcResponse resp;
  resp.jsonrpc = r.req("jsonrpc", json::read_string);
  resp.id = r.opt("id", json::read_u64);
  resp.result = r.opt("result", json::read_generic);
  resp.error = r.opt("error", read_jsonrpc_error);
  if (has_result) *has_result = r.get("result") != nullptr;
  return resp;
}

McpTool read_tool_node(const json::Node& n) {
  json::Record r(n, "struct McpTool", {"name", "description", "inputSchema"});
  McpTool t;
  t.name = r.req("name", json::read_string);
  t.description = r.opt("description", json::read_string);
  t.input_schema = r.opt("inputSchema", json::read_generic);
  return t;
}

// ---- Connection helpers ------------------------------------------------------------

std::string timeout_text(const McpClient& client) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(client.request_timeout).count();
  return "MCP server '" + client.name + "' timed out after " + std::to_string(secs) + "s";
}

// A server that touched the terminal was stopped and has been killed.
std::string stopped_text(const McpClient& client, int sig) {
  return "MCP server '" + client.name + "' needs the terminal (stopped by " + signal_name(sig) + ")";
}

// The two writes of one message line; failures carry the texts of mcp_request.
Result<void> write_message(McpClient& client, const std::string& line, SteadyClock::time_point deadline) {
  using Status = Child::WriteResult::Status;
  auto w = client.child.write_until(line, deadline);
  if (w.status == Status::Timeout) return fail(timeout_text(client));
  if (w.status == Status::Error) return fail("Write error: " + os_error_text(w.error));
  if (w.status == Status::Stopped) return fail(stopped_text(client, w.error));
  w = client.child.write_until("\n", deadline);
  if (w.status == Status::Timeout) return fail(timeout_text(client));
  if (w.status == Status::Error) return fail("Write newline error: " + os_error_text(w.error));
  if (w.status == Status::Stopped) return fail(stopped_text(client, w.error));
  return {};
}

std::string closed_connection_text(const McpClient& client) {
  std::string err;
  if (client.stderr_buffer) {
    std::unique_lock lock(client.stderr_buffer->mutex);
    client.stderr_buffer->finished_cv.wait_for(lock, STDERR_SETTLE, [&] { return client.stderr_buffer->finished; });
    err = client.stderr_buffer->text;
  }
  if (err.empty()) return "MCP server closed connection";
  return "MCP server closed connection (stderr: " + std::string(trim(err)) + ")";
}

// One line from the server, as far as the exchange cares.
struct ServerMessage {
  std::optional<JsonRpcResponse> response;  // a reply to one of our requests
  std::optional<Json> ping_id;              // a ping of the server's own, with its id as given
};

// A reply carries an id and a result or an error, never a method: a line
// with a method is the server's own request or notification, whatever its
// id (servers number their requests from 0, so ids meet ours).
ServerMessage read_server_message(std::string_view text) {
  ServerMessage message;
  auto node = json::parse(text);
  if (!node) return message;
  const json::Node* method = nullptr;
  const json::Node* id = nullptr;
  if (node->is_object()) {
    for (const auto& [key, value] : node->members) {
      if (key == "method") method = &value;
      else if (key == "id") id = &value;
    }
  }
  if (method) {
    if (method->is_string() && method->str == "ping" && id && !id->is_null()) message.ping_id = json::to_generic(*id);
    return message;
  }
  try {
    bool has_result = false;
    JsonRpcResponse response = read_response_node(*node, &has_result);
    // "error": null is no error.
    if (has_result || response.error) message.response = std::move(response);
  } catch (const json::ReadError&) {
  }
  return message;
}

// The answer a ping asks for; a failed write shows in the read that follows.
void answer_ping(McpClient& client, const Json& id, SteadyClock::time_point deadline) {
  (void)write_message(client, R"({"jsonrpc":"2.0","id":)" + dump_json(id) + R"(,"result":{}})", deadline);
}

// The server may stop the work of a request nobody waits for any more. A
// line this short goes into the pipe whole or not at all, and a server that
// does not take it soon is not waited for.
void tell_cancelled(McpClient& client, std::uint64_t id) {
  const Json params = {{"reason", std::string(CANCELLED_CALL_ERROR)}, {"requestId", id}};
  const std::string line =
      serialize_jsonrpc_request(build_jsonrpc_request(std::nullopt, "notifications/cancelled", params)) + "\n";
  (void)client.child.write_until(line, SteadyClock::now() + MCP_DRAIN_MOST);
}

Json failure_object(const McpClient& client, const std::string& failure) {
  return Json{{"error", "MCP tool failed: " + failure}, {"server", client.name}, {"source", "mcp"}};
}

}  // namespace

// ---- The server list ---------------------------------------------------------------

std::string mcp_config_path() { return join_path(config_dir(), "mcp_servers.json"); }

Result<McpConfig> read_mcp_config(std::string_view text) {
  return json::read(text, [](const json::Node& n) {
    json::Record r(n, "struct McpConfig", {"servers"});
    McpConfig c;
    c.servers = r.req("servers", [](const json::Node& s) { return json::read_list(s, read_server_config); });
    return c;
  });
}

std::string write_mcp_config(const McpConfig& config) {
  OrderedJson servers = OrderedJson::array();
  for (const auto& s : config.servers) {
    OrderedJson entry = OrderedJson::object();
    entry["name"] = s.name;
    entry["command"] = s.command;
    entry["args"] = s.args;
    entry["env"] = OrderedJson::object();
    for (const auto& [k, v] : s.env) entry["env"][k] = v;
    servers.push_back(std::move(entry));
  }
  OrderedJson root = OrderedJson::object();
  root["servers"] = std::move(servers);
  return dump_json(root, 2);
}

Result<McpConfig> read_mcp_config_file() {
  auto text = read_own_file(mcp_config_path());
  if (!text) return fail(text.error());
  if (!*text) return McpConfig{};
  return read_mcp_config(**text);
}

McpConfig load_mcp_config() { return read_mcp_config_file().value_or(McpConfig{}); }

Result<void> save_mcp_config(const McpConfig& config) {
  // Its servers' variables can hold secrets.
  return save_settings_file(mcp_config_path(), write_mcp_config(config), FileAccess::Private);
}

void mcp_config_add_server(McpConfig& config, McpServerConfig server) {
  std::erase_if(config.servers, [&](const McpServerConfig& s) { return s.name == server.name; });
  config.servers.push_back(std::move(server));
}

bool mcp_config_remove_server(McpConfig& config, std::string_view name) {
  return std::erase_if(config.servers, [&](const McpServerConfig& s) { return s.name == name; }) > 0;
}

// ---- JSON-RPC records ------------------------------------------------------------

JsonRpcRequest build_jsonrpc_request(std::optional<std::uint64_t> id, std::string method, std::optional<Json> params) {
  return JsonRpcRequest{"2.0", id, std::move(method), std::move(params)};
}

std::string serialize_jsonrpc_request(const JsonRpcRequest& request) {
  std::string out = "{\"jsonrpc\":" + dump_json(Json(request.jsonrpc));
  if (request.id) out += ",\"id\":" + std::to_string(*request.id);
  out += ",\"method\":" + dump_json(Json(request.method));
  if (request.params) out += ",\"params\":" + dump_json(*request.params);
  out += "}";
  return out;
}

Result<JsonRpcResponse> read_jsonrpc_response(std::string_view text) {
  return json::read(text, [](const json::Node& n) { return read_response_node(n); });
}

std::vector<McpTool> deserialize_mcp_tools(const Json& tools) {
  std::vector<McpTool> out;
  if (!tools.is_array()) return out;
  for (const Json& item : tools) {
    // Read through the strict reader, like every record from a reply.
    auto tool = json::read(dump_json(item), read_tool_node);
    if (tool) out.push_back(std::move(*tool));
  }
  return out;
}

// ---- Standard error ------------------------------------------------------------

std::string McpStderrBuffer::snapshot() {
  std::lock_guard lock(mutex);
  return text;
}

void collect_server_stderr(int fd, std::shared_ptr<McpStderrBuffer> buffer) {
  // The pipe is read to its end whatever comes: a server whose standard error
  // is closed dies of SIGPIPE at its next log line.
  auto add_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string text = decode_utf8_lossy(line);
    std::lock_guard lock(buffer->mutex);
    const std::size_t have = buffer->text.size();
    if (have > MCP_STDERR_LIMIT) return;
    if (have + text.size() < MCP_STDERR_LIMIT) {
      buffer->text.append(text);
      buffer->text.push_back('\n');
    } else {
      buffer->text.append(MCP_STDERR_MARKER);
    }
  };

  std::string pending;
  bool skipping = false;  // the rest of a line already too long to keep
  char buf[COLLECTOR_BUFFER];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      if (!pending.empty() && !skipping) add_line(pending);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!skipping) add_line(std::string_view(pending).substr(start, nl - start));
      skipping = false;
    }
    pending.erase(0, start);
    // A line longer than the whole text may hold only ever gives the marker:
    // give it now and drop the rest of the line as it comes.
    if (!skipping && pending.size() > MCP_STDERR_LIMIT + 1) {
      add_line(pending);
      skipping = true;
    }
    if (skipping) pending.clear();
  }
  ::close(fd);
  {
    std::lock_guard lock(buffer->mutex);
    buffer->finished = true;
  }
  buffer->finished_cv.notify_all();
}

// ---- One exchange ---------------------------------------------------------------

Result<JsonRpcResponse> mcp_request(McpClient& client, const JsonRpcRequest& request,
                                    const std::function<bool()>& cancelled) {
  const auto is_cancelled = [&] { return cancelled && cancelled(); };
  if (client.child.stdin_fd() < 0) return fail("Failed to access stdin");
  if (is_cancelled()) return fail(std::string(MCP_CANCELLED_TEXT));
  // What the server wrote while idle (log lines, notifications, late
  // replies) is not this request's: drop it before writing, so it cannot
  // count against the line limit. Nothing read before the write can be the
  // reply.
  client.child.discard_waiting_lines(MCP_DRAIN_REFILL, MCP_DRAIN_MOST, MCP_MAX_LINE_BYTES);
  // The write itself is not cut short by a cancel: half a line would spoil
  // the next request as well.
  if (auto w = write_message(client, serialize_jsonrpc_request(request), SteadyClock::now() + client.request_timeout);
      !w)
    return fail(w.error());

  using Status = Child::LineRead::Status;
  const auto deadline = SteadyClock::now() + client.request_timeout;
  std::size_t lines = 0;
  while (true) {
    if (is_cancelled()) {
      if (request.id) tell_cancelled(client, *request.id);
      return fail(std::string(MCP_CANCELLED_TEXT));
    }
    const auto now = SteadyClock::now();
    if (now >= deadline) return fail(timeout_text(client));
    // A cancel is a plain flag: the wait is read in short steps that look at it.
    const auto until = cancelled ? std::min(deadline, now + MCP_CANCEL_CHECK) : deadline;
    auto read = client.child.read_line(until, MCP_MAX_LINE_BYTES);
    switch (read.status) {
      case Status::Timeout: continue;  // the checks above say what ended
      case Status::Error: return fail("Read error: " + os_error_text(read.error));
      case Status::Eof: return fail(closed_connection_text(client));
      case Status::TooLong: return fail(std::string(MCP_TOO_BIG_TEXT));
      case Status::Stopped: return fail(stopped_text(client, read.error));
      case Status::Line: break;
    }
    ++lines;
    // A line that is not the reply is skipped whatever its bytes (a log line
    // or notification with a stray byte); only the reply must be UTF-8.
    const bool valid = is_valid_utf8(read.line);
    const std::string repaired = valid ? std::string() : decode_utf8_lossy(read.line);
    const std::string_view text = trim(valid ? std::string_view(read.line) : std::string_view(repaired));
    if (!text.empty()) {
      auto message = read_server_message(text);
      if (message.ping_id) answer_ping(client, *message.ping_id, deadline);
      if (message.response && message.response->id == request.id) {
        if (!valid) return fail("Read error: stream did not contain valid UTF-8");
        return std::move(*message.response);
      }
    }
    if (lines >= MCP_MAX_OTHER_LINES)
      return fail("MCP server sent too many non-response lines (limit: " + std::to_string(MCP_MAX_OTHER_LINES) + ")");
  }
}

// ---- Start-up ------------------------------------------------------------------------

std::string mcp_startup_failure_line(std::string_view name, std::string_view error) {
  return "MCP server '" + std::string(name) + "' failed to start: " + std::string(error);
}

Result<McpClient> start_mcp_server(const McpServerConfig& config, std::chrono::milliseconds request_timeout) {
  SpawnOptions options;
  options.argv.push_back(config.command);
  options.argv.insert(options.argv.end(), config.args.begin(), config.args.end());
  for (const auto& [k, v] : config.env) options.env.emplace_back(k, v);
  options.in = options.out = options.err = Stdio::Pipe;
  auto child = Child::spawn(options);
  if (!child) return fail("Failed to start MCP server '" + config.name + "': " + child.error());

  McpClient client(std::move(*child));
  client.name = config.name;
  client.request_timeout = request_timeout;
  client.stderr_buffer = std::make_shared<McpStderrBuffer>();
  const int err_fd = client.child.take_stderr();
  try {
    std::thread(collect_server_stderr, err_fd, client.stderr_buffer).detach();
  } catch (const std::system_error& e) {
    // Without a collector nobody would drain the pipe; give the server up.
    ::close(err_fd);
    return fail("Failed to start MCP server '" + config.name + "': " + e.what());
  }

  const Json init_params = {{"capabilities", Json::object()},
                            {"clientInfo", {{"name", CLIENT_NAME}, {"version", CLIENT_VERSION}}},
                            {"protocolVersion", PROTOCOL_VERSION}};
  auto init = mcp_request(client, build_jsonrpc_request(1, "initialize", init_params));
  if (!init) return fail(init.error());
  if (init->error) return fail("MCP init error: " + init->error->message);

  client.next_id += 1;
  if (client.child.stdin_fd() >= 0) {
    const auto deadline = SteadyClock::now() + client.request_timeout;
    (void)write_message(client, serialize_jsonrpc_request(build_jsonrpc_request(std::nullopt, "notifications/initialized")),
                        deadline);
  }

  client.next_id += 1;
  auto list = mcp_request(client, build_jsonrpc_request(client.next_id, "tools/list"));
  if (!list) return fail(list.error());
  if (list->error) return fail("MCP list tools error: " + list->error->message);
  if (list->result && list->result->is_object()) {
    const auto it = list->result->find("tools");
    if (it != list->result->end() && it->is_array()) client.tools = deserialize_mcp_tools(*it);
  }
  return client;
}

// ---- Tools ----------------------------------------------------------------------------

std::string mcp_function_name(std::string_view server, std::string_view tool) {
  return "mcp_" + std::string(server) + "_" + std::string(tool);
}

std::vector<FunctionDeclaration> mcp_tool_declarations(const std::vector<McpClient>& clients) {
  std::vector<FunctionDeclaration> out;
  for (const auto& c : clients) {
    for (const auto& t : c.tools) {
      FunctionDeclaration d;
      d.name = mcp_function_name(c.name, t.name);
      d.description = t.description ? *t.description : "MCP tool: " + t.name;
      d.parameters_json_schema = strip_schema_keys(
          t.input_schema ? *t.input_schema : Json{{"properties", Json::object()}, {"type", "object"}});
      out.push_back(std::move(d));
    }
  }
  return out;
}

std::string mcp_servers_prompt(const std::vector<McpClient>& clients) {
  if (clients.empty()) return {};
  std::string out = "\n\n## Available MCP servers\n";
  for (const auto& c : clients) {
    out += "- " + c.name + " (tools: ";
    for (std::size_t i = 0; i < c.tools.size(); ++i) {
      if (i > 0) out += ", ";
      out += c.tools[i].name;
    }
    out += ")\n";
  }
  out +=
      "\nWhen writing code that uses external libraries, ALWAYS use MCP tools (like context7's resolve-library-id "
      "and get-library-docs) to look up correct API usage BEFORE writing code. This prevents errors from outdated "
      "or incorrect API assumptions.";
  return out;
}

std::optional<McpToolTarget> resolve_mcp_tool(std::vector<McpClient>& clients, std::string_view function_name) {
  if (function_name.size() < 4 || !starts_with(function_name, "mcp_") || clients.empty()) return std::nullopt;
  const std::string_view rest = function_name.substr(4);
  for (auto& c : clients) {
    if (rest.size() > c.name.size() && starts_with(rest, c.name) && rest[c.name.size()] == '_')
      return McpToolTarget{&c, std::string(rest.substr(c.name.size() + 1))};
  }
  return std::nullopt;
}

Json call_mcp_tool(McpClient& client, const std::string& tool, const Json& arguments,
                   const std::function<bool()>& cancelled) {
  client.next_id += 1;
  auto reply = mcp_request(
      client, build_jsonrpc_request(client.next_id, "tools/call", Json{{"arguments", arguments}, {"name", tool}}),
      cancelled);
  if (!reply && reply.error() == MCP_CANCELLED_TEXT) return tool_error(std::string(CANCELLED_CALL_ERROR));
  if (!reply) return failure_object(client, reply.error());
  if (reply->error) return failure_object(client, "MCP tool call error: " + reply->error->message);
  if (!reply->result) return failure_object(client, "No result from MCP tool call");
  return std::move(*reply->result);
}

Json strip_schema_keys(Json schema) {
  // Iterative, so no schema is deep enough to exhaust the stack.
  std::vector<Json*> todo{&schema};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_object()) v->erase("$schema");
    if (v->is_object() || v->is_array())
      for (auto& child : *v) todo.push_back(&child);
  }
  return schema;
}

}  // namespace tw
