#!/usr/bin/env python3
"""A scripted MCP server for the client tests.

Options:
  --record FILE   append every byte received on stdin to FILE
  --pidfile FILE  write this process's id to FILE at start
  --init MODE     ok | error | banner | hang | stderr_exit | ping
  --list MODE     tools | empty_object | error | null | not_array | no_tools | ping
  --notify-every MS  send a log notification every MS milliseconds, busy or idle

tools/call behaves by the tool name (see call()); every other request gets
an empty result. The server ends when its stdin closes.
"""
import fcntl
import json
import os
import signal
import sys
import threading
import time

F_SETPIPE_SZ = 1031

out = sys.stdout.buffer
out_lock = threading.Lock()  # the notifier thread writes too


def send_raw(data: bytes):
    with out_lock:
        out.write(data)
        out.flush()


def notify_forever(every):
    i = 0
    while True:
        time.sleep(every)
        send_raw(b'{"jsonrpc":"2.0","method":"notifications/message","params":'
                 b'{"level":"debug","logger":"fake","data":"tick %d"}}\n' % i)
        i += 1


def send(obj):
    send_raw(json.dumps(obj, separators=(",", ":")).encode() + b"\n")


def reply(rid, result):
    send({"jsonrpc": "2.0", "id": rid, "result": result})


def reply_error(rid, code, message):
    send({"jsonrpc": "2.0", "id": rid, "error": {"code": code, "message": message}})


TOOLS = [
    {
        "name": "echo",
        "description": "Echo the arguments",
        "inputSchema": {
            "$schema": "http://json-schema.org/draft-07/schema#",
            "type": "object",
            "properties": {
                "text": {"type": "string"},
                "inner": {"$schema": "x", "type": "object", "anyOf": [{"$schema": "y"}]},
            },
            "additionalProperties": False,
        },
    },
    {"name": "bare"},
    {"name": "quiet", "description": ""},
    {"name": "stringy", "inputSchema": "just text"},
    {"description": "no name: skipped"},
    {"name": 5},
    "not an object",
    {"name": "last", "description": None, "inputSchema": None},
]

# Lines that are not the reply: each costs one of the allowed lines.
JUNK = [
    b"log: working\n",
    b"\n",
    b"   \r\n",
    b"[1,2,3]\n",
    b'{"jsonrpc":"2.0","method":"notifications/message","params":{}}\n',
    b'{"jsonrpc":"2.0","id":999999,"result":{}}\n',
    b'{"jsonrpc":"2.0","id":ID,"error":{"message":"no code"}}\n',
    b'{"jsonrpc":"2.0","id":ID,"result":{}} trailing\n',
    b'{"jsonrpc":"2.0","id":-ID,"result":{}}\n',
]


def junk(n, rid):
    lines = [JUNK[i % len(JUNK)].replace(b"ID", str(rid).encode()) for i in range(n)]
    send_raw(b"".join(lines))


def ping(pid):
    """Sends a ping of the server's own and gives the line that answered it."""
    send({"jsonrpc": "2.0", "id": pid, "method": "ping"})
    return json.loads(sys.stdin.buffer.readline())


def ping_first(rid):
    """A ping with the pending request's id comes first; the reply only
    follows the right pong."""
    return ping(rid) == {"jsonrpc": "2.0", "id": rid, "result": {}}


def call(rid, params):
    name = params.get("name")
    args = params.get("arguments")
    if name == "echo":
        reply(rid, {"content": [{"type": "text", "text": "ok"}], "arguments": args})
    elif name == "clock":
        # When the request arrived and when the reply left, on the monotonic clock.
        reply(rid, {"received_ns": received_ns, "sent_ns": time.monotonic_ns()})
    elif name == "refuse":
        reply(rid, {"content": [{"type": "text", "text": "Access denied: /etc/shadow is outside the allowed folders"},
                                {"type": "text", "text": "second part"}],
                    "isError": True})
    elif name == "banner":
        send_raw(b"Server banner v1\n\n")
        reply(rid, {"banner": True})
    elif name == "wrong_id":
        reply(rid - 1, {"late": True})
    elif name == "junk999":
        junk(999, rid)
        reply(rid, {"after": 999})
    elif name == "junk1000":
        junk(1000, rid)
        reply(rid, {"after": 1000})
    elif name == "stderr_exit":
        sys.stderr.write("  boom: out of cheese\n")
        sys.stderr.flush()
        os._exit(1)
    elif name == "silent_exit":
        os._exit(0)
    elif name == "hang":
        pass
    elif name == "slow":
        # Works args["secs"] seconds (reading nothing meanwhile), then answers.
        time.sleep(args["secs"])
        reply(rid, {"slow": True})
    elif name == "terminal_stop":
        # What the kernel does to a background group that sets the terminal.
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.kill(0, signal.SIGTTOU)
    elif name == "bad_stderr":
        sys.stderr.buffer.write(b"\xff bad byte\n")
        sys.stderr.flush()
        time.sleep(0.3)  # a collector that gave up has closed its end by now
        for i in range(3):
            sys.stderr.write(f"log line {i}\n")
            sys.stderr.flush()
        reply(rid, {"logged": True})
    elif name == "bad_utf8":
        # Lines that are not the reply, with bytes that are not UTF-8.
        send_raw(b"\xff\xfe broken\n")
        send_raw(b'{"jsonrpc":"2.0","method":"notifications/message","params":{"data":"caf\xe9"}}\n')
        send_raw(b'{"jsonrpc":"2.0","id":%d,"result":{"late":"\xff"}}\n' % (rid - 1))
        reply(rid, {"fine": True})
    elif name == "bad_utf8_reply":
        send_raw(b'{"jsonrpc":"2.0","id":%d,"result":{"text":"caf\xe9"}}\n' % rid)
    elif name == "tool_error":
        reply_error(rid, -32602, "Unknown tool: tool_error")
    elif name == "null_result":
        send({"jsonrpc": "2.0", "id": rid, "result": None})
    elif name == "list_result":
        reply(rid, ["first", "second"])
    elif name == "text_result":
        reply(rid, "just text")
    elif name == "array_reply":
        send(["2.0", rid, {"positional": True}, None])
    elif name == "big":
        # One reply line of about args["size"] bytes.
        send_raw(b'{"jsonrpc":"2.0","id":%d,"result":{"text":"' % rid + b"x" * args["size"] + b'"}}\n')
    elif name == "chatter":
        # Answer, then log args["lines"] lines while idle; the pipe is made
        # large enough to hold them all, then args["done"] (if given) is created.
        reply(rid, {"chatter": True})
        fcntl.fcntl(1, F_SETPIPE_SZ, 1 << 20)
        for i in range(args["lines"]):
            send_raw(b'{"jsonrpc":"2.0","method":"notifications/message","params":'
                     b'{"level":"info","logger":"fake","data":"Info-level message %d"}}\n' % i)
        if "done" in args:
            open(args["done"], "w").close()
    elif name == "server_requests":
        # Requests of the server's own, with the pending id and with another:
        # only the ping is answered.
        send({"jsonrpc": "2.0", "id": rid, "method": "roots/list"})
        pongs = [ping(rid), ping("srv-1")]
        send({"jsonrpc": "2.0", "id": rid, "method": "sampling/createMessage", "params": {}})
        reply(rid, {"pongs": pongs})
    elif name == "cut_emoji":
        # What JSON.stringify writes for a string cut inside an emoji.
        send_raw(b'{"jsonrpc":"2.0","id":%d,"result":{"text":"cut \\ud83d"}}\n' % rid)
    else:
        reply_error(rid, -32601, "no such tool")


received_ns = 0


def main():
    global received_ns
    argv = sys.argv[1:]
    opts = {}
    while argv:
        opts[argv[0].lstrip("-")] = argv[1]
        argv = argv[2:]
    record = open(opts["record"], "ab") if "record" in opts else None
    if "pidfile" in opts:
        with open(opts["pidfile"], "w") as f:
            f.write(str(os.getpid()))
    init_mode = opts.get("init", "ok")
    list_mode = opts.get("list", "tools")
    if "notify-every" in opts:
        threading.Thread(target=notify_forever, args=(int(opts["notify-every"]) / 1000,), daemon=True).start()

    for raw in iter(sys.stdin.buffer.readline, b""):
        received_ns = time.monotonic_ns()
        if record:
            record.write(raw)
            record.flush()
        try:
            msg = json.loads(raw)
        except ValueError:
            continue
        if not isinstance(msg, dict) or "id" not in msg:
            continue
        rid, method = msg["id"], msg.get("method")
        if method == "initialize":
            if init_mode == "error":
                reply_error(rid, -32600, "unsupported protocol")
            elif init_mode == "hang":
                pass
            elif init_mode == "stderr_exit":
                sys.stderr.write("fatal: missing token\n")
                sys.stderr.flush()
                os._exit(2)
            elif init_mode == "ping" and not ping_first(rid):
                pass
            else:
                if init_mode == "banner":
                    send_raw(b"Starting fake server...\n\n")
                reply(rid, {"protocolVersion": "2024-11-05", "capabilities": {}, "serverInfo": {"name": "fake"}})
        elif method == "tools/list":
            if list_mode == "ping" and ping_first(rid):
                reply(rid, {"tools": [{"name": "after_ping"}]})
            elif list_mode == "tools":
                reply(rid, {"tools": TOOLS, "nextCursor": "page2"})
            elif list_mode == "empty_object":
                reply(rid, {})
            elif list_mode == "error":
                reply_error(rid, -32603, "listing failed")
            elif list_mode == "null":
                reply(rid, None)
            elif list_mode == "not_array":
                reply(rid, {"tools": {"name": "x"}})
            elif list_mode == "no_tools":
                reply(rid, {"tools": []})
        elif method == "tools/call":
            call(rid, msg.get("params") or {})
        else:
            reply(rid, {})


main()
