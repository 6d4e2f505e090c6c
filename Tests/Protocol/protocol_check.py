#!/usr/bin/env python3
"""Runs a sample authorization web service behind a recording proxy, the dev
host with the plug-in in front of it, and a scenario that uses all six
exchanges. Checks the decisions of the dev host, then every request that the
plug-in sent and every answer of the service against docs/schemas/, and the
headers of docs/web-service-protocol.md.

    protocol_check.py --devhost DEVHOST --plugin LIB --source-dir DIR -- SERVICE_COMMAND...

SERVICE_COMMAND is the service's command line without its options; the script
adds --data, --port 0, --port-file, --username, --password-file and
--stop-with-parent.
"""

import argparse
import base64
import http.client
import http.server
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

try:
    import jsonschema
except ImportError:
    sys.stderr.write("protocol_check.py needs python3-jsonschema (scripts/install-deps.sh installs it)\n")
    sys.exit(2)

CARDIO_STUDY = "2d7e9a41-6c3b8f05-a1e4d729-0f6b3c8e-5d2a9b74"
CARDIO_STUDY_UID = "1.2.826.0.1.3680043.10.511.1.1"
NEURO_STUDY = "3f8b1e6c-5d2a9f47-0c6e3b8d-7a4f1c25-1e9d5a83"

# (method, path pattern) of the service -> exchange, whose schemas are
# docs/schemas/EXCHANGE.request.schema.json and EXCHANGE.answer.schema.json
EXCHANGES = [
    ("POST", r"/tokens/validate", "token-validation"),
    ("POST", r"/user/get-profile", "user-profile"),
    ("POST", r"/tokens/decode", "token-decoding"),
    ("GET", r"/settings/roles", "settings-roles"),
    ("PUT", r"/settings/roles", "settings-roles-update"),
    ("PUT", r"/tokens/[^/]+", "token-creation"),
]


def exchange_of(method, path):
    for exchange_method, pattern, name in EXCHANGES:
        if method == exchange_method and re.fullmatch(pattern, path):
            return name
    return None


class Recorder:
    """Every exchange that went through the proxy, in order."""

    def __init__(self):
        self.lock = threading.Lock()
        self.exchanges = []

    def add(self, record):
        with self.lock:
            self.exchanges.append(record)


def make_proxy_handler(service_port, recorder):
    class Proxy(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _forward(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length) if length else b""
            headers = {name: value for name, value in self.headers.items()
                       if name.lower() not in ("host", "connection", "content-length")}
            connection = http.client.HTTPConnection("127.0.0.1", service_port, timeout=30)
            try:
                connection.request(self.command, self.path, body=body if body or self.command != "GET" else None,
                                   headers=headers)
                answer = connection.getresponse()
                answer_body = answer.read()
                status = answer.status
                content_type = answer.getheader("Content-Type", "application/json")
            finally:
                connection.close()

            recorder.add({"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                          "body": body, "status": status, "answer": answer_body})

            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(answer_body)))
            self.end_headers()
            self.wfile.write(answer_body)

        do_GET = do_POST = do_PUT = do_DELETE = _forward

    return Proxy


def wait_for_port_file(path, process, log_path, what):
    for _ in range(400):
        if os.path.exists(path) and os.path.getsize(path) > 0:
            with open(path) as file:
                return int(file.read().strip())
        if process.poll() is not None:
            break
        time.sleep(0.05)
    with open(log_path) as file:
        sys.stderr.write(file.read())
    raise SystemExit("%s did not start" % what)


class Checks:
    def __init__(self):
        self.failed = 0
        self.passed = 0

    def check(self, title, condition, detail=""):
        if condition:
            self.passed += 1
            print("ok: " + title)
        else:
            self.failed += 1
            print("FAILED: " + title + (("\n   " + detail) if detail else ""))
        return condition


def request(base, method, path, headers=None, body=None):
    """(status, parsed JSON answer or text) of one request to the dev host."""
    data = None if body is None else json.dumps(body).encode("utf-8")
    call = urllib.request.Request(base + path, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(call, timeout=30) as answer:
            status, text = answer.status, answer.read()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read()
    try:
        return status, json.loads(text.decode("utf-8")) if text else None
    except ValueError:
        return status, text.decode("utf-8", "replace")


def run_scenario(base, recorder, checks):
    """Decisions of the dev host that use every exchange, and what the plug-in keeps."""
    cardio = {"token": "demo-cardio-token"}
    share = {"token": "demo-share-token"}
    admin = {"token": "demo-admin-token"}

    def expect(title, expected, method, path, headers=None, body=None):
        status, answer = request(base, method, path, headers, body)
        checks.check(title, status == expected, "got %d: %s" % (status, str(answer)[:300]))
        return answer

    # user profiles
    expect("a cardiologist sees a cardiology study", 200, "GET", "/studies/" + CARDIO_STUDY, cardio)
    expect("...but not a neurology study", 403, "GET", "/studies/" + NEURO_STUDY, cardio)
    expect("a profile token in the Authorization header, with its scheme", 200, "GET",
           "/studies/" + CARDIO_STUDY, {"Authorization": "Bearer demo-cardio-token"})
    answer = expect("the profile route answers the neurologist's profile", 200, "GET", "/auth/user/profile",
                    {"token": "demo-neuro-token"})
    checks.check("...with the name the service gave", isinstance(answer, dict) and answer.get("name") == "nora",
                 str(answer))

    # resource tokens (and the anonymous user)
    expect("a resource token opens its study", 200, "GET", "/studies/" + CARDIO_STUDY, share)
    expect("...in a GET argument too", 200, "GET", "/studies/%s?token=demo-share-token" % CARDIO_STUDY)
    expect("...but no other study", 403, "GET", "/studies/" + NEURO_STUDY, share)
    expect("the anonymous user is refused", 403, "GET", "/studies/" + CARDIO_STUDY)

    # what the plug-in keeps (web-service-protocol.md, section 8)
    def count(exchange):
        return sum(1 for record in recorder.exchanges if exchange_of(record["method"], record["path"]) == exchange)

    profiles = count("user-profile")
    expect("the cardiologist again", 200, "GET", "/studies/" + CARDIO_STUDY, cardio)
    checks.check("...is answered from the kept profile (validity 60)", count("user-profile") == profiles,
                 "profile exchanges %d -> %d" % (profiles, count("user-profile")))
    validations = count("token-validation")
    expect("the resource token again", 200, "GET", "/studies/" + CARDIO_STUDY, share)
    checks.check("...is answered from the kept grant (validity 60)", count("token-validation") == validations,
                 "validations %d -> %d" % (validations, count("token-validation")))
    validations = count("token-validation")
    expect("the anonymous user again", 403, "GET", "/studies/" + CARDIO_STUDY)
    checks.check("...is asked again (its refusal came with validity 0)",
                 count("token-validation") == validations + 1)

    # token creation and decoding
    created = expect("an administrator creates an instant link", 200, "PUT", "/auth/tokens/viewer-instant-link",
                     admin, {"ID": "protocol-check", "ValidityDuration": 600,
                             "ExpirationDate": "2099-01-01T00:00:00Z",
                             "Resources": [{"DicomUid": CARDIO_STUDY_UID, "Level": "study"}]})
    token = created.get("Token") if isinstance(created, dict) else None
    checks.check("...which holds a token", isinstance(token, str) and token != "", str(created))
    if isinstance(token, str) and token:
        expect("the created token opens its study", 200, "GET", "/studies/" + CARDIO_STUDY, {"token": token})
        decoded = expect("the created token is decoded", 200, "POST", "/auth/tokens/decode", None,
                         {"TokenKey": "token", "TokenValue": token})
        checks.check("...with its type", isinstance(decoded, dict) and
                     decoded.get("TokenType") == "viewer-instant-link", str(decoded))
    decoded = expect("an unknown token is decoded", 200, "POST", "/auth/tokens/decode", None,
                     {"TokenKey": "token", "TokenValue": "no-such-token"})
    checks.check("...with an error code", isinstance(decoded, dict) and "ErrorCode" in decoded, str(decoded))

    # role settings
    roles = expect("an administrator reads the role settings", 200, "GET", "/auth/settings/roles", admin)
    checks.check("...which the service keeps", isinstance(roles, dict) and roles != {}, str(roles))
    expect("an administrator replaces the role settings", 200, "PUT", "/auth/settings/roles", admin, roles)
    expect("a cardiologist may not read them", 403, "GET", "/auth/settings/roles", cardio)


def check_exchanges(recorder, schemas_dir, username, password, checks):
    """Every recorded request and answer against the schemas and the header rules."""
    validators = {}

    def validator(name):
        if name not in validators:
            with open(os.path.join(schemas_dir, name + ".schema.json")) as file:
                schema = json.load(file)
            jsonschema.Draft202012Validator.check_schema(schema)
            validators[name] = jsonschema.Draft202012Validator(schema)
        return validators[name]

    def errors_of(name, document):
        return ["%s: %s" % ("/".join(str(p) for p in e.absolute_path), e.message)
                for e in validator(name).iter_errors(document)]

    expected_authorization = "Basic " + base64.b64encode((username + ":" + password).encode()).decode()
    seen = set()
    problems = []

    for record in recorder.exchanges:
        where = "%s %s" % (record["method"], record["path"])
        name = exchange_of(record["method"], record["path"])
        if name is None:
            problems.append(where + ": not an exchange of the protocol")
            continue
        seen.add(name)
        headers = {key.lower(): value for key, value in record["headers"].items()}

        if headers.get("authorization") != expected_authorization:
            problems.append(where + ": the request does not carry the configured basic credentials")
        if "expect" in headers:
            problems.append(where + ": an Expect header was sent")

        if name == "settings-roles":
            if record["body"]:
                problems.append(where + ": a body was sent")
        else:
            if headers.get("content-type") != "application/json":
                problems.append(where + ": Content-Type is %r" % headers.get("content-type"))
            try:
                body = json.loads(record["body"].decode("utf-8"))
            except ValueError:
                problems.append(where + ": the request body is not JSON")
                body = None
            if body is not None:
                problems += [where + " request: " + e for e in errors_of(name + ".request", body)]
                if name == "token-validation" and "token-key" in body:
                    key = body["token-key"]
                    if key.lower() != "authorization" and headers.get(key.lower()) != body["token-value"]:
                        problems.append(where + ": the token was not sent in its own header " + key)

        try:
            answer = json.loads(record["answer"].decode("utf-8"))
        except ValueError:
            problems.append(where + ": the service's answer is not JSON (status %d)" % record["status"])
            continue
        if 200 <= record["status"] < 300:
            problems += [where + " answer: " + e for e in errors_of(name + ".answer", answer)]

    checks.check("the plug-in went through the service %d times" % len(recorder.exchanges),
                 len(recorder.exchanges) > 0)
    all_names = {name for _, _, name in EXCHANGES}
    checks.check("all six exchanges were used", seen == all_names, "missing: %s" % sorted(all_names - seen))
    checks.check("every request and answer follows the schemas and the header rules", not problems,
                 "\n   ".join(problems[:30]))


def check_service_directly(service_port, checks):
    """What the service answers to a caller without credentials."""
    connection = http.client.HTTPConnection("127.0.0.1", service_port, timeout=30)
    try:
        body = json.dumps({"token-key": "token", "token-value": "demo-cardio-token", "identifier": None})
        connection.request("POST", "/user/get-profile", body=body, headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        answer.read()
        checks.check("the service refuses a caller without credentials with 401", answer.status == 401,
                     "got %d" % answer.status)
    finally:
        connection.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--devhost", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("service", nargs="+")
    options = parser.parse_args()

    source = options.source_dir
    work = tempfile.mkdtemp(prefix="vantiro-protocol.")
    os.chmod(work, 0o700)
    processes = []
    proxy = None
    checks = Checks()
    try:
        username = "devhost"
        password = secrets.token_hex(16)
        password_file = os.path.join(work, "auth-password")
        with open(password_file, "w") as file:
            file.write(password)

        service_log = os.path.join(work, "service.log")
        with open(service_log, "w") as log:
            service = subprocess.Popen(
                options.service + ["--data", os.path.join(source, "Samples", "data", "auth-service.json"),
                                   "--port", "0", "--port-file", os.path.join(work, "service.port"),
                                   "--username", username, "--password-file", password_file,
                                   "--stop-with-parent"],
                stdout=log, stderr=subprocess.STDOUT)
        processes.append(service)
        service_port = wait_for_port_file(os.path.join(work, "service.port"), service, service_log, "the service")

        recorder = Recorder()
        proxy = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_proxy_handler(service_port, recorder))
        proxy.daemon_threads = True
        threading.Thread(target=proxy.serve_forever, daemon=True).start()

        runtime = os.path.join(work, "runtime.json")
        with open(runtime, "w") as file:
            json.dump({"Authorization": {"WebServiceRootUrl": "http://127.0.0.1:%d/" % proxy.server_address[1],
                                         "WebServiceUsername": username, "WebServicePassword": password}}, file)

        host_log = os.path.join(work, "devhost.log")
        with open(host_log, "w") as log:
            host = subprocess.Popen(
                [options.devhost, "--plugin", options.plugin,
                 "--config", os.path.join(source, "Samples", "config", "devhost.json"), "--config", runtime,
                 "--data", os.path.join(source, "Samples", "data", "store.json"),
                 "--port", "0", "--port-file", os.path.join(work, "host.port"), "--stop-with-parent"],
                stdout=log, stderr=subprocess.STDOUT)
        processes.append(host)
        host_port = wait_for_port_file(os.path.join(work, "host.port"), host, host_log, "the dev host")

        run_scenario("http://127.0.0.1:%d" % host_port, recorder, checks)
        check_exchanges(recorder, os.path.join(source, "docs", "schemas"), username, password, checks)
        check_service_directly(service_port, checks)

        print("passed: %d, failed: %d" % (checks.passed, checks.failed))
        if checks.failed:
            for title, path in (("dev host log", host_log), ("service log", service_log)):
                print("---- " + title)
                with open(path) as file:
                    print(file.read())
        return 1 if checks.failed else 0
    finally:
        if proxy is not None:
            proxy.shutdown()
        for process in reversed(processes):
            process.terminate()
        for process in processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
