"""Black-box harness: the built module in a real terminal (tmux), talking over
real TLS to fakes of the Gemini and Telegram APIs that stand at the real host
names inside a private network and mount namespace.

Call enter_private_network() once per process before any thread starts (the
test files do it in setUpModule); everything started afterwards (the fakes,
the tmux server, the program) lives in that namespace.
"""
import atexit
import ctypes
import fcntl
import glob
import http.server
import json
import os
import shlex
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

GEMINI_HOST = "generativelanguage.googleapis.com"
TELEGRAM_HOST = "api.telegram.org"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MS_BIND = 0x1000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p]
_state = {}


def _check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def _bind(source, target):
    _check(_libc.mount(source.encode(), target.encode(), None, MS_BIND, None), f"bind {target}")


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def _make_certificates(folder):
    """A throw-away CA and a server certificate for both API host names."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Tarnwick test CA",
            "-keyout", "ca.key", "-out", "ca.crt", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={GEMINI_HOST}",
            "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write(f"subjectAltName=DNS:{GEMINI_HOST},DNS:{TELEGRAM_HOST}\n"
                "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "ext.cnf", "-out", "server.crt")


def enter_private_network():
    """Moves this process into its own network and mount namespace with the
    API host names on 127.0.0.1 and the test CA trusted. Skips the calling
    test module when that is not permitted."""
    if _state:
        return
    for tool in ("tmux", "openssl"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest(f"end-to-end tests need {tool} (scripts/install-deps.sh)")
    if not os.path.exists(SYSTEM_BUNDLE):
        raise unittest.SkipTest(f"end-to-end tests need the CA bundle {SYSTEM_BUNDLE}")
    if threading.active_count() != 1:
        raise RuntimeError("enter_private_network must run before any thread starts")
    if _libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise unittest.SkipTest("end-to-end tests need a private network and mount namespace "
                                f"(unshare: {os.strerror(err)}); run them as root")
    # Nothing mounted from here on may leak back into the host's namespace.
    _check(_libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "make / private")
    _loopback_up()
    folder = tempfile.mkdtemp(prefix="tw-e2e-net-")
    atexit.register(shutil.rmtree, folder, True)
    _make_certificates(folder)
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost\n::1 localhost\n127.0.0.1 {GEMINI_HOST}\n127.0.0.1 {TELEGRAM_HOST}\n")
    bundle = os.path.join(folder, "ca-certificates.crt")
    with open(bundle, "wb") as out:
        for part in (SYSTEM_BUNDLE, os.path.join(folder, "ca.crt")):
            with open(part, "rb") as f:
                out.write(f.read().rstrip(b"\n") + b"\n")
    _bind(hosts, "/etc/hosts")
    _bind(bundle, SYSTEM_BUNDLE)
    _state["folder"] = folder


def mount_small_disk(path, size):
    """A tmpfs of `size` bytes over `path`, seen only inside the private
    namespace (enter_private_network first)."""
    _check(_libc.mount(b"tmpfs", path.encode(), b"tmpfs", 0, f"size={size}".encode()), f"mount tmpfs on {path}")


def fill_disk(path, keep_free=0):
    """Takes the free space of the file system holding `path` with the file
    path/filler, leaving about `keep_free` bytes; removing it frees them."""
    filler = os.path.join(path, "filler")
    with open(filler, "wb", buffering=0) as f:
        block = b"f" * 4096
        try:
            while True:
                f.write(block)
        except OSError:
            pass
    os.truncate(filler, max(0, os.path.getsize(filler) - keep_free))
    return filler


# ---------------------------------------------------------------- fakes


def text_reply(text, prompt=120, output=30, total=None):
    return {"candidates": [{"content": {"role": "model", "parts": [{"text": text}]}, "finishReason": "STOP"}],
            "usageMetadata": {"promptTokenCount": prompt, "candidatesTokenCount": output,
                              "totalTokenCount": total if total is not None else prompt + output}}


def call_reply(name, args, prompt=100, output=10):
    return {"candidates": [{"content": {"role": "model", "parts": [{"functionCall": {"name": name, "args": args}}]},
                            "finishReason": "STOP"}],
            "usageMetadata": {"promptTokenCount": prompt, "candidatesTokenCount": output,
                              "totalTokenCount": prompt + output}}


class Held:
    """A scripted reply that the fake sends only once released, so the test
    can look at the screen while the request is outstanding."""

    def __init__(self, reply):
        self.reply = reply
        self.arrived = threading.Event()
        self.released = threading.Event()

    def release(self):
        self.released.set()


class RawReply:
    """Bytes written as they are in place of an HTTP reply (a server that does
    not speak HTTP); the connection is closed after them."""

    def __init__(self, data):
        self.data = data


def error_reply(status, message):
    return (status, {"error": {"code": status, "message": message, "status": "RESOURCE_EXHAUSTED"}})


CALL_TURN_PLACE = ("Please ensure that function call turn comes immediately after a user turn or after a function "
                   "response turn.")
RESPONSE_TURN_PLACE = "Please ensure that function response turn comes immediately after a function call turn."
RESPONSE_COUNT = ("Please ensure that the number of function response parts is equal to the number of function call "
                  "parts of the function call turn.")


def turn_rule_refusal(contents):
    """The live Gemini API's message for a conversation that breaks its
    function-turn rules, or None: a model content with calls comes right after
    a user content; the user content right after it holds as many function
    responses, and responses stand nowhere else."""
    def count(content, key):
        return sum(1 for part in content.get("parts") or [] if isinstance(part, dict) and key in part)

    awaited, role_before = 0, None
    for content in contents:
        role = content.get("role")
        calls = count(content, "functionCall") if role == "model" else 0
        responses = count(content, "functionResponse") if role == "user" else 0
        if awaited and responses != awaited:
            return RESPONSE_COUNT
        if not awaited and responses:
            return RESPONSE_TURN_PLACE
        if calls and role_before != "user":
            return CALL_TURN_PLACE
        awaited, role_before = calls, role
    return RESPONSE_COUNT if awaited else None


def response_value_refusal(contents):
    """The live Gemini API's message for a function response whose "response"
    is not an object, or None."""
    for i, content in enumerate(contents):
        parts = (content.get("parts") or []) if isinstance(content, dict) else []
        for j, part in enumerate(parts):
            answer = part.get("functionResponse") if isinstance(part, dict) else None
            if not isinstance(answer, dict) or "response" not in answer or isinstance(answer["response"], dict):
                continue
            at = f"contents[{i}].parts[{j}].function_response"
            if isinstance(answer["response"], list):
                return f"Invalid JSON payload received. Unknown name \"response\" at '{at}': Proto field is not " \
                       "repeating, cannot start list."
            return f"Invalid value at '{at}.response' (type.googleapis.com/google.protobuf.Struct), " \
                   + json.dumps(answer["response"])
    return None


def _unpaired_markdown(text):
    """The byte offset of the first Markdown mark left open, as the Bot API's
    legacy Markdown reports it, or None."""
    data = text.encode()
    for mark in b"_*`":
        positions = [i for i, byte in enumerate(data) if byte == mark]
        if len(positions) % 2:
            return positions[-1]
    return None


class FakeApis:
    """Scripted Gemini generateContent and Telegram Bot API on 127.0.0.1:443.

    Gemini replies are taken from `gemini_script` in order (a dict is a 200
    reply, a (status, body) pair anything else, a RawReply no HTTP at all); once it is used up every
    request gets `gemini_default`. A request whose conversation breaks the
    function-turn rules, or holds a function response that is not an object,
    is refused as the live API refuses it (HTTP 400, INVALID_ARGUMENT) without
    using up a scripted reply; its message is kept in `gemini_refused`.
    Telegram getUpdates hands out the texts of `telegram_inbox` as messages of
    chat `TELEGRAM_CHAT`; sendMessage refuses Markdown it cannot parse as the
    live Bot API does (HTTP 400)."""

    TELEGRAM_CHAT = 4242

    def __init__(self):
        self.lock = threading.Condition()
        self.gemini_script = []
        self.held = []
        self.gemini_default = text_reply("Nothing more to do.")
        self.gemini_requests = []  # (model id, key, request body)
        self.gemini_refused = []  # the API's message for each request refused for its turns or answers
        self.telegram_inbox = []
        self.telegram_sent = []  # sendMessage bodies
        self.telegram_refused = []  # sendMessage bodies refused for their Markdown
        self.telegram_calls = []  # method names in order
        self.telegram_send_delay = 0.0  # seconds each sendMessage takes
        self.telegram_rate_limited = {}  # text -> retry_after: sendMessage of that text answers 429
        self.telegram_posts = []  # (monotonic time, text) of every sendMessage, refused ones included
        self.telegram_getme_reply = None  # (status, body) in place of the bot's name
        self.next_update = 1
        handler = self._handler()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        folder = _state["folder"]
        context.load_cert_chain(os.path.join(folder, "server.crt"), os.path.join(folder, "server.key"))
        # The handshake happens in each request's thread, not in accept().
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True,
                                                 do_handshake_on_connect=False)
        # Clients that hang up mid-request (the program quitting) are expected.
        self.server.handle_error = lambda request, address: None
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        with self.lock:
            for item in self.held:
                item.release()
            self.lock.notify_all()
        self.server.shutdown()
        self.server.server_close()

    def script(self, *replies):
        with self.lock:
            self.gemini_script.extend(replies)
            self.held.extend(r for r in replies if isinstance(r, Held))

    def requests(self):
        with self.lock:
            return list(self.gemini_requests)

    def models_asked(self):
        with self.lock:
            return [m for m, _, _ in self.gemini_requests]

    def send_from_chat(self, text):
        with self.lock:
            self.telegram_inbox.append(text)
            self.lock.notify_all()

    def sent_to_chat(self):
        with self.lock:
            return [b.get("text", "") for b in self.telegram_sent]

    def posts_of(self, text):
        """Monotonic times of the sendMessage requests that carried `text`."""
        with self.lock:
            return [at for at, posted in self.telegram_posts if posted == text]

    def _gemini(self, path, query, body):
        model = path.split("/models/", 1)[1].split(":", 1)[0]
        with self.lock:
            self.gemini_requests.append((model, query.get("key", [None])[0], body))
            contents = body.get("contents") or []
            refusal = turn_rule_refusal(contents) or response_value_refusal(contents)
            if refusal:
                self.gemini_refused.append(refusal)
                return 400, {"error": {"code": 400, "message": refusal, "status": "INVALID_ARGUMENT"}}
            reply = self.gemini_script.pop(0) if self.gemini_script else self.gemini_default
        if isinstance(reply, Held):
            reply.arrived.set()
            reply.released.wait(timeout=60)
            reply = reply.reply
        return reply if isinstance(reply, tuple) else (200, reply)

    def _telegram(self, method, body):
        if method == "sendMessage" and self.telegram_send_delay:
            time.sleep(self.telegram_send_delay)
        with self.lock:
            self.telegram_calls.append(method)
            if method == "getUpdates":
                # A short hold instead of the real long poll keeps shutdown quick.
                if not self.telegram_inbox:
                    self.lock.wait(timeout=1.0)
                updates = []
                for text in self.telegram_inbox:
                    updates.append({"update_id": self.next_update,
                                    "message": {"message_id": self.next_update, "chat": {"id": self.TELEGRAM_CHAT},
                                                "from": {"id": 7, "first_name": "Tester"}, "text": text}})
                    self.next_update += 1
                self.telegram_inbox.clear()
                return 200, {"ok": True, "result": updates}
            if method == "sendMessage":
                self.telegram_posts.append((time.monotonic(), body.get("text", "")))
                wait = self.telegram_rate_limited.get(body.get("text"))
                if wait is not None:
                    return 429, {"ok": False, "error_code": 429, "description": f"Too Many Requests: retry after {wait}",
                                 "parameters": {"retry_after": wait}}
                offset = _unpaired_markdown(body.get("text", "")) if body.get("parse_mode") == "Markdown" else None
                if offset is not None:
                    self.telegram_refused.append(body)
                    return 400, {"ok": False, "error_code": 400,
                                 "description": "Bad Request: can't parse entities: Can't find end of the entity "
                                                f"starting at byte offset {offset}"}
                self.telegram_sent.append(body)
                return 200, {"ok": True, "result": {"message_id": 99, "chat": {"id": self.TELEGRAM_CHAT}}}
            if method == "getMe":
                if self.telegram_getme_reply:
                    return self.telegram_getme_reply
                return 200, {"ok": True, "result": {"id": 1, "first_name": "TarnwickTestBot"}}
        return 404, {"ok": False, "description": "Not Found"}

    def _handler(self):
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                url = urllib.parse.urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                try:
                    body = json.loads(raw) if raw else {}
                except ValueError:
                    body = {"raw": raw.decode("utf-8", "replace")}
                host = (self.headers.get("Host") or "").split(":")[0]
                if host == GEMINI_HOST and url.path.startswith("/v1beta/models/"):
                    status, reply = fake._gemini(url.path, urllib.parse.parse_qs(url.query), body)
                elif host == TELEGRAM_HOST and url.path.startswith("/bot"):
                    status, reply = fake._telegram(url.path.rsplit("/", 1)[1], body)
                else:
                    status, reply = 404, {"error": {"code": 404, "message": "not found"}}
                if isinstance(reply, RawReply):
                    self.wfile.write(reply.data)
                    self.close_connection = True
                    return
                data = json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = _answer
            do_POST = _answer

        return Handler


# ---------------------------------------------------------------- terminal

PROGRAM = "import tarnwick; tarnwick.run()"
# tmux starts a pane's command with these signals ignored, and children
# inherit that; a shell gives the programs it runs their default actions, so
# a child reading the terminal from the background is stopped, as for a user.
DEFAULT_SIGNALS = "--default-signal=TTIN,TTOU,TSTP,QUIT"


class Screen:
    """One private tmux server running the program in a temporary home and
    working folder."""

    def __init__(self, width=100, height=30, api_key="test-key", home=None, workdir=None):
        self.root = tempfile.mkdtemp(prefix="tw-e2e-")
        self.home = home or os.path.join(self.root, "home")
        self.config_home = os.path.join(self.home, ".config")
        self.workdir = workdir or os.path.join(self.root, "work")
        os.makedirs(self.config_home, exist_ok=True)
        os.makedirs(self.workdir, exist_ok=True)
        self.width, self.height = width, height
        self.api_key = api_key
        self.tmux_dir = os.path.join(self.root, "tmux")
        os.makedirs(self.tmux_dir)
        self.started = False

    @property
    def config_dir(self):
        return os.path.join(self.config_home, "tarnwick")

    def write_config(self, name, value):
        os.makedirs(self.config_dir, exist_ok=True)
        path = os.path.join(self.config_dir, name)
        with open(path, "w") as f:
            f.write(value if isinstance(value, str) else json.dumps(value, indent=2))
        return path

    def _env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TMUX", "GEMINI_"))}
        env.update(HOME=self.home, XDG_CONFIG_HOME=self.config_home, TMUX_TMPDIR=self.tmux_dir,
                   TERM="xterm-256color", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        path = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in path)
        if self.api_key is not None:
            env["GEMINI_API_KEY"] = self.api_key
        return env

    def tmux(self, *args, check=True):
        out = subprocess.run(["tmux", "-L", "tw", "-f", "/dev/null", *args], env=self._env(),
                             capture_output=True, text=True, timeout=30)
        if check and out.returncode != 0:
            raise RuntimeError(f"tmux {' '.join(args)}: {out.stderr.strip()}")
        return out.stdout

    def start(self, signals=DEFAULT_SIGNALS, program=PROGRAM):
        """`signals`: env's options for the program's signal dispositions;
        `program`: the Python code the pane runs."""
        self.status_file = os.path.join(self.root, f"exit-status-{time.monotonic_ns()}")
        # The pane outlives the program (sleep) so that what it left on the
        # terminal, cursor state included, can still be read. Like an
        # interactive shell, the pane's shell outlives a Ctrl+C meant for the
        # program (the trap is not inherited: the program gets the default).
        command = (f"trap : INT; cd {shlex.quote(self.workdir)} && env {signals} {shlex.quote(sys.executable)}"
                   f" -c {shlex.quote(program)};"
                   f" echo $? > {shlex.quote(self.status_file)}; exec sleep 3600")
        self.tmux("new-session", "-d", "-s", "tw", "-x", str(self.width), "-y", str(self.height), "sh", "-c", command)
        self.started = True
        return self

    def program_pid(self):
        """The program's process: the only child of the pane's shell."""
        shell = self.pane("#{pane_pid}")
        with open(f"/proc/{shell}/task/{shell}/children") as f:
            return int(f.read().split()[0])

    def close(self):
        if self.started:
            self.tmux("kill-server", check=False)
        shutil.rmtree(self.root, ignore_errors=True)

    # Reading

    def text(self):
        return self.tmux("capture-pane", "-p", "-t", "tw")

    def lines(self):
        return self.text().splitlines()

    def pane(self, fmt):
        return self.tmux("display-message", "-p", "-t", "tw", fmt).strip()

    def wait_for(self, expected, timeout=20.0):
        """Waits until `expected` (a text, or a predicate on the screen text)
        holds; fails with the last screen shown."""
        test = expected if callable(expected) else (lambda screen: expected in screen)
        deadline = time.monotonic() + timeout
        screen = ""
        while True:
            screen = self.text()
            if test(screen):
                return screen
            if time.monotonic() > deadline:
                what = expected if isinstance(expected, str) else getattr(expected, "__doc__", None) or "condition"
                raise AssertionError(f"timed out waiting for {what!r}; the screen shows:\n{screen}")
            time.sleep(0.05)

    def wait_gone(self, text, timeout=20.0):
        return self.wait_for(lambda s: text not in s, timeout)

    def wait_exit(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                with open(self.status_file) as f:
                    status = f.read().strip()
                if status:
                    return int(status)
            except FileNotFoundError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError(f"the program did not end; the screen shows:\n{self.text()}")
            time.sleep(0.05)

    # Typing

    def type(self, text):
        self.tmux("send-keys", "-t", "tw", "-l", text)

    def keys(self, *names):
        self.tmux("send-keys", "-t", "tw", *names)

    def enter(self, text=None):
        if text is not None:
            self.type(text)
        self.keys("C-m")

    def paste(self, text):
        """Pastes text as a terminal does: bracketed when the program asked for
        it, and each line feed sent as a carriage return."""
        self.chain(self.paste_command(text))

    def paste_command(self, text):
        """Loads text (from a file: set-buffer refuses long text) and gives
        the tmux command that pastes it, for chain()."""
        path = os.path.join(self.root, "paste-buffer")
        with open(path, "w") as f:
            f.write(text)
        self.tmux("load-buffer", "-b", "tw-paste", path)
        return ["paste-buffer", "-p", "-d", "-b", "tw-paste", "-t", "tw"]

    @staticmethod
    def bytes_command(data):
        """The tmux command that sends these bytes as they are, for chain()."""
        return ["send-keys", "-t", "tw", "-H", *(f"{b:02x}" for b in data)]

    def chain(self, *commands):
        """Runs tmux commands one after the other inside the tmux server, with
        no client started between them: a ["run-shell", "sleep 0.3"] among
        them is the pause between the others, even on a busy machine."""
        args = []
        for command in commands:
            args += ([";"] if args else []) + list(command)
        self.tmux(*args)

    def resize(self, width, height):
        self.tmux("resize-window", "-t", "tw", "-x", str(width), "-y", str(height))
        self.width, self.height = width, height

    # Disk

    def session_files(self):
        return sorted(glob.glob(os.path.join(self.config_dir, "sessions", "*.json")))


class E2ETest(unittest.TestCase):
    """Base: a fresh FakeApis and Screen per test."""

    def setUp(self):
        self.apis = FakeApis()
        self.addCleanup(self.apis.close)
        self.screens = []

    def screen(self, **kwargs):
        s = Screen(**kwargs)
        self.screens.append(s)
        self.addCleanup(s.close)
        return s

    def quit(self, s):
        s.keys("C-d")
        return s.wait_exit()


def display_width(text):
    import unicodedata
    width = 0
    for ch in text:
        if unicodedata.combining(ch) or ch in "\u200d\ufe0f":
            continue
        width += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return width


def row_with(screen, text):
    """The index and line of the first screen row holding `text`."""
    for i, line in enumerate(screen.split("\n")):
        if text in line:
            return i, line
    raise AssertionError(f"{text!r} is not on the screen:\n{screen}")
