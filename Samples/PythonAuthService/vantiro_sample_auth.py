#!/usr/bin/env python3
"""A sample authorization web service for the Vantiro authorization plug-in.

Answers the six exchanges of docs/web-service-protocol.md with the Python
standard library only, from a JSON file of users, resource tokens and roles
(the same file as the C++ sample, Samples/data/auth-service.json):

    {"users": {TOKEN: {"name": ..., "permissions": [...],
                       "authorized-labels": [...], "validity": SECONDS}},
     "resource-tokens": {TOKEN: {"type": ..., "studies": [ID or UID, ...],
                                 "methods": ["get", ...], "validity": SECONDS}},
     "roles": ANY JSON}

A resource token opens whole studies, named by host identifier or by
StudyInstanceUID. Created tokens live in memory only.

    vantiro_sample_auth.py --data FILE [--bind 127.0.0.1] [--port 8100]
                           [--port-file FILE] [--username NAME --password-file FILE]
                           [--links-base URL] [--stop-with-parent]

The password may also come from VANTIRO_SAMPLE_AUTH_PASSWORD; never from the
command line, where other users of the machine could read it. The sample
tokens are public: keep the service on 127.0.0.1.
"""

import argparse
import base64
import binascii
import calendar
import hmac
import http.server
import json
import os
import re
import secrets
import signal
import sys
import threading
import time

MAX_BODY = 1024 * 1024
DEFAULT_VALIDITY = 60
MAX_VALIDITY = 3600
MAX_TOKEN_LIFETIME = 10 * 365 * 24 * 3600
TOKEN_TYPE = re.compile(r"^[A-Za-z0-9._~-]+$")
METHODS = {"get", "post", "put", "delete"}


class BadData(Exception):
    """The data file does not have the expected shape."""


class Answer:
    def __init__(self, status, body):
        self.status = status
        self.body = body


def error(status, text):
    return Answer(status, {"error": text})


def strip_bearer(value):
    if len(value) > 7 and value[:7].lower() == "bearer ":
        return value[7:]
    return value


def parse_expiration_date(text):
    """Seconds since the epoch of YYYY-MM-DDTHH:MM:SS[Z] (UTC), or None."""
    for layout in ("%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S", "%Y%m%dT%H%M%S"):
        try:
            return calendar.timegm(time.strptime(text, layout))
        except ValueError:
            continue
    return None


def read_string_list(value, where):
    if value is None:
        return set()
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        raise BadData(where + " must be a list of strings")
    return set(value)


def read_validity(value, where):
    if value is None:
        return DEFAULT_VALIDITY
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= MAX_VALIDITY:
        raise BadData(where + " must be a number of seconds between 0 and %d" % MAX_VALIDITY)
    return value


class Directory:
    """Users, resource tokens and roles. Thread-safe: one lock guards the
    created tokens and the roles; the file's users and tokens are only read
    after loading."""

    def __init__(self, data, links_base="", clock=time.time):
        if not isinstance(data, dict):
            raise BadData("the data must be a JSON object")
        self._clock = clock
        self._links_base = links_base.rstrip("/")
        self._lock = threading.Lock()
        self._created = {}
        self._users = {}
        self._tokens = {}

        users = {} if data.get("users") is None else data["users"]
        if not isinstance(users, dict):
            raise BadData('"users" must be an object from token to user')
        for token, user in users.items():
            where = 'users["%s"]' % token
            if not token or not isinstance(user, dict) or not isinstance(user.get("name"), str):
                raise BadData(where + ' must be an object with a "name"')
            self._users[token] = {
                "name": user["name"],
                "permissions": sorted(read_string_list(user.get("permissions"), where + ".permissions")),
                "authorized-labels": sorted(read_string_list(user.get("authorized-labels"),
                                                             where + ".authorized-labels")),
                "validity": read_validity(user.get("validity"), where + ".validity"),
            }

        tokens = {} if data.get("resource-tokens") is None else data["resource-tokens"]
        if not isinstance(tokens, dict):
            raise BadData('"resource-tokens" must be an object from token to grants')
        for token, grant in tokens.items():
            where = 'resource-tokens["%s"]' % token
            if not token or not isinstance(grant, dict):
                raise BadData(where + " must be an object")
            if token in self._users:
                raise BadData(where + " is also a user token")
            self._tokens[token] = {
                "type": grant["type"] if isinstance(grant.get("type"), str) else "resource-token",
                "studies": read_string_list(grant.get("studies"), where + ".studies"),
                "methods": read_string_list(grant.get("methods"), where + ".methods") or {"get"},
                "validity": read_validity(grant.get("validity"), where + ".validity"),
                "expires-at": 0,
                "link": "",
            }

        self._roles = data.get("roles", {})

    @property
    def user_count(self):
        return len(self._users)

    def _find_token(self, value):
        token = self._tokens.get(value)
        if token is None:
            with self._lock:
                token = self._created.get(value)
        return token

    # ---- the exchanges; each takes the parsed request body

    def validate(self, request):
        if not isinstance(request, dict) or not isinstance(request.get("method"), str) \
                or not isinstance(request.get("level"), str):
            return error(400, '"method" and "level" are required')

        refused = Answer(200, {"granted": False, "validity": 0})
        value = request.get("token-value")
        if not isinstance(value, str):
            return refused  # the anonymous user is granted no resource
        token = self._find_token(strip_bearer(value))
        if token is None:
            return refused

        now = int(self._clock())
        if token["expires-at"] and now >= token["expires-at"]:
            return refused

        ids = {value for value in (request.get("vantiro-id"), request.get("dicom-uid"))
               if isinstance(value, str) and value}
        if request["level"] != "study" or not ids & token["studies"] \
                or request["method"] not in token["methods"]:
            return refused

        validity = token["validity"]
        if token["expires-at"]:
            validity = min(validity, token["expires-at"] - now)
        return Answer(200, {"granted": True, "validity": validity})

    def get_profile(self, request):
        if not isinstance(request, dict):
            return error(400, "a JSON object was expected")
        value = request.get("token-value")
        if not isinstance(value, str):
            return error(401, "the anonymous user has no profile")
        user = self._users.get(strip_bearer(value))
        if user is None:
            return error(401, "unknown user token")
        return Answer(200, dict(user))

    def create_token(self, token_type, request):
        if not TOKEN_TYPE.match(token_type):
            return error(404, "unknown token type")
        if not isinstance(request, dict) or not isinstance(request.get("resources", []), list):
            return error(400, 'a JSON object with a "resources" array was expected')

        studies = set()
        link = ""
        for resource in request.get("resources", []):
            if not isinstance(resource, dict):
                return error(400, "each resource must be an object")
            if resource.get("level", "study") not in ("", "study"):
                return error(400, 'this service grants whole studies only (level "study")')
            vantiro_id = resource.get("vantiro-id", "")
            dicom_uid = resource.get("dicom-uid", "")
            if not isinstance(vantiro_id, str) or not isinstance(dicom_uid, str) \
                    or not (vantiro_id or dicom_uid):
                return error(400, 'each resource needs "vantiro-id" or "dicom-uid"')
            studies |= {vantiro_id, dicom_uid} - {""}
            if not link:
                link = self._make_link(vantiro_id, dicom_uid)
        if not studies:
            return error(400, "a token must grant at least one study")

        now = int(self._clock())
        expires_at = 0
        if "validity-duration" in request:
            duration = request["validity-duration"]
            if isinstance(duration, bool) or not isinstance(duration, int) \
                    or not 0 < duration <= MAX_TOKEN_LIFETIME:
                return error(400, '"validity-duration" must be a positive number of seconds')
            expires_at = now + duration
        if "expiration-date" in request:
            date = request["expiration-date"]
            at = parse_expiration_date(date) if isinstance(date, str) else None
            if at is None:
                return error(400, '"expiration-date" must read as YYYY-MM-DDTHH:MM:SSZ')
            expires_at = at if expires_at == 0 else min(expires_at, at)

        value = secrets.token_hex(32)
        if link:
            link += value
        with self._lock:
            self._created[value] = {"type": token_type, "studies": studies, "methods": {"get"},
                                    "validity": DEFAULT_VALIDITY, "expires-at": expires_at, "link": link}
        answer = {"token": value}
        if link:
            answer["url"] = link
        return Answer(200, answer)

    def _make_link(self, vantiro_id, dicom_uid):
        """The link of a created token, the token itself appended afterwards."""
        if not self._links_base:
            return ""
        if vantiro_id:
            return "%s/studies/%s?token=" % (self._links_base, vantiro_id)
        return "%s/dicom-web/studies/%s/metadata?token=" % (self._links_base, dicom_uid)

    def decode_token(self, request):
        if not isinstance(request, dict):
            return error(400, "a JSON object was expected")
        value = request.get("token-value")
        token = self._find_token(strip_bearer(value)) if isinstance(value, str) else None
        if token is None:
            return Answer(200, {"error-code": "unknown-token"})
        answer = {"token-type": token["type"]}
        if token["expires-at"] and int(self._clock()) >= token["expires-at"]:
            answer["error-code"] = "expired"
        elif token["link"]:
            answer["redirect-url"] = token["link"]
        return Answer(200, answer)

    def get_roles(self):
        with self._lock:
            return Answer(200, self._roles)

    def set_roles(self, roles):
        if not isinstance(roles, dict):
            return error(400, "the roles document must be a JSON object")
        with self._lock:
            self._roles = roles
            return Answer(200, roles)


class BasicAuth:
    """Checks the Authorization header of every request, when credentials are set."""

    def __init__(self, username="", password=""):
        self._expected = None
        if username:
            self._expected = (username + ":" + password).encode("utf-8")

    @property
    def enabled(self):
        return self._expected is not None

    def accepts(self, header):
        if self._expected is None:
            return True
        if not header or not header[:6].lower() == "basic ":
            return False
        try:
            given = base64.b64decode(header[6:].strip(), validate=True)
        except (binascii.Error, ValueError):
            return False
        return hmac.compare_digest(given, self._expected)


def make_handler(directory, credentials, say):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keeps the plug-in's connections open
        # Headers and body are two writes: without this, each answer on a kept
        # connection waits for the client's delayed acknowledgement (~40 ms)
        disable_nagle_algorithm = True
        server_version = "vantiro-sample-auth-python"
        sys_version = ""

        def log_message(self, layout, *args):
            pass  # one line per request below, without bodies or tokens

        def _send(self, answer):
            body = json.dumps(answer.body, separators=(",", ":")).encode("utf-8")
            self.send_response(answer.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            if answer.status == 401:
                self.send_header("WWW-Authenticate", 'Basic realm="vantiro-sample-auth"')
            self.end_headers()
            self.wfile.write(body)
            say("%s %s -> %d" % (self.command, self.path.split("?")[0], answer.status))

        def _read_json(self):
            """The parsed body, or an Answer with the error."""
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                length = -1
            if length < 0 or length > MAX_BODY:
                self.close_connection = True
                return error(400, "bad or too long body")
            data = self.rfile.read(length)
            try:
                return json.loads(data.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                return error(400, "the body is not JSON")

        def _dispatch(self, routes):
            if not credentials.accepts(self.headers.get("Authorization")):
                if self.command in ("POST", "PUT"):
                    self._read_json()  # leave the connection clean
                self._send(error(401, "bad credentials"))
                return
            path = self.path.split("?")[0]
            for pattern, needs_body, action in routes:
                match = re.fullmatch(pattern, path)
                if match:
                    break
            else:
                if self.command in ("POST", "PUT"):
                    self._read_json()
                self._send(error(404, "no such route"))
                return
            arguments = match.groups()
            if needs_body:
                body = self._read_json()
                if isinstance(body, Answer):
                    self._send(body)
                    return
                arguments = (body,) + arguments
            try:
                answer = action(*arguments)
            except Exception:  # a fault of this service must not leave the plug-in without an answer
                answer = error(500, "internal error")
            self._send(answer)

        def do_POST(self):
            self._dispatch([
                (r"/tokens/validate", True, directory.validate),
                (r"/user/get-profile", True, directory.get_profile),
                (r"/tokens/decode", True, directory.decode_token),
            ])

        def do_PUT(self):
            self._dispatch([
                (r"/settings/roles", True, directory.set_roles),
                (r"/tokens/([^/]+)", True, lambda body, token_type: directory.create_token(token_type, body)),
            ])

        def do_GET(self):
            self._dispatch([(r"/settings/roles", False, directory.get_roles)])

        def do_DELETE(self):
            self._dispatch([])

    return Handler


def write_port_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w") as file:
        file.write("%d\n" % port)
    os.replace(temporary, path)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Sample authorization web service (Python).")
    parser.add_argument("--data", required=True, help="JSON file of users, resource tokens and roles")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8100, help="0 takes a free port")
    parser.add_argument("--port-file", help="receives the port once it is bound")
    parser.add_argument("--username", default="", help="require basic authentication with this user")
    parser.add_argument("--password-file", help="file holding the password (else VANTIRO_SAMPLE_AUTH_PASSWORD)")
    parser.add_argument("--links-base", default="", help="host URL used in the links of created tokens")
    parser.add_argument("--stop-with-parent", action="store_true",
                        help="stop when the process that started the service ends")
    return parser.parse_args(argv)


def main(argv):
    options = parse_arguments(argv)

    def fail(message):
        sys.stderr.write("vantiro-sample-auth-python: %s\n" % message)
        sys.exit(2)

    try:
        with open(options.data, encoding="utf-8") as file:
            directory = Directory(json.load(file), options.links_base)
    except OSError as e:
        fail("cannot read the data file %s: %s" % (options.data, e))
    except ValueError as e:
        fail("the data file %s is not valid JSON: %s" % (options.data, e))
    except BadData as e:
        fail("the data file %s is invalid: %s" % (options.data, e))

    credentials = BasicAuth()
    if options.username:
        password = ""
        if options.password_file:
            try:
                with open(options.password_file, encoding="utf-8") as file:
                    password = file.read().rstrip("\r\n")
            except OSError as e:
                fail("cannot read the password file: %s" % e)
        else:
            password = os.environ.get("VANTIRO_SAMPLE_AUTH_PASSWORD", "")
        if not password:
            fail("--username needs a password (--password-file or VANTIRO_SAMPLE_AUTH_PASSWORD)")
        credentials = BasicAuth(options.username, password)
    elif options.password_file:
        fail("--password-file needs --username")

    output_lock = threading.Lock()

    def say(line):
        with output_lock:
            print("sample-auth-python: " + line, flush=True)

    try:
        server = http.server.ThreadingHTTPServer((options.bind, options.port),
                                                 make_handler(directory, credentials, say))
    except OSError as e:
        fail("cannot bind %s:%d (%s)" % (options.bind, options.port, e))
    server.daemon_threads = True
    port = server.server_address[1]
    if options.port_file:
        write_port_file(options.port_file, port)

    if options.bind not in ("127.0.0.1", "::1", "localhost"):
        say("WARNING: listening on %s: the tokens of the sample data are public, "
            "do not expose them beyond this machine" % options.bind)

    stop = threading.Event()

    def request_stop(*_):
        stop.set()

    signal.signal(signal.SIGTERM, request_stop)
    signal.signal(signal.SIGINT, request_stop)

    def stopper():
        parent = os.getppid()
        while not stop.wait(0.2):
            if options.stop_with_parent and os.getppid() != parent:
                break
        server.shutdown()

    threading.Thread(target=stopper, daemon=True).start()
    say("serving %d users on http://%s:%d/%s" % (directory.user_count, options.bind, port,
                                                   " (basic authentication required)" if credentials.enabled else ""))
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    say("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
