"""Runs the same scenarios against the fake runtime and a real Codex runtime and prints the difference.

Started by compare-with-real.sh (see there). Each scenario runs on both sides in fresh homes with the
executor's arguments and clean environment; the keyring scenarios share one throwaway keyring (a
private session bus with gnome-keyring) that is thrown away at the end. A small loopback server stands
in for the sign-in issuer, so a device-code sign-in can be started and left pending without network.
"""
import http.server
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

CLIENT = {"clientInfo": {"name": "corvane_local", "version": "0.1.0"}}
PLANTED = {"email": "planted@example.com", "planType": "pro", "userId": "user-planted",
           "chatgptAccountId": "acct-planted"}


def overrides(work, store="keyring"):
    pairs = [f'cli_auth_credentials_store="{store}"', 'forced_login_method="chatgpt"',
             'model_provider="corvane-openai"', 'model_reasoning_effort="low"', 'approval_policy="never"',
             'web_search="disabled"']
    pairs += [f"features.{name}=false" for name in (
        "shell_tool unified_exec shell_snapshot hooks apps plugins image_generation tool_suggest multi_agent "
        "remote_plugin skill_mcp_dependency_install").split()]
    pairs += ["project_doc_max_bytes=0", 'history.persistence="none"', "analytics.enabled=false",
              "check_for_update_on_startup=false", 'model_providers.corvane-openai.name="OpenAI"',
              "model_providers.corvane-openai.requires_openai_auth=true",
              "model_providers.corvane-openai.request_max_retries=0",
              "model_providers.corvane-openai.stream_max_retries=0", f'log_dir="{work}/logs"',
              f'sqlite_home="{work}/state"', "mcp_servers={}", "plugins={}"]
    arguments = []
    for pair in pairs:
        arguments += ["-c", pair]
    return arguments


class Keyring:
    """A private session bus with a gnome-keyring whose new login keyring is unlocked."""

    def __init__(self, scratch):
        self.dir = os.path.join(scratch, "keyring")
        home = os.path.join(self.dir, "home")
        self.runtime = os.path.join(self.dir, "run")
        os.makedirs(os.path.join(home, ".local/share"))
        os.makedirs(self.runtime, mode=0o700)
        self.address = "unix:path=" + os.path.join(self.dir, "bus")
        env = {"PATH": os.environ["PATH"], "HOME": home, "XDG_DATA_HOME": home + "/.local/share",
               "XDG_RUNTIME_DIR": self.runtime, "DBUS_SESSION_BUS_ADDRESS": self.address, "LANG": "C.UTF-8"}
        log = open(os.path.join(self.dir, "daemons.log"), "w")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=" + self.address], stdout=log, stderr=log, env=env)
        for _ in range(100):
            if os.path.exists(os.path.join(self.dir, "bus")):
                break
            time.sleep(0.1)
        self.keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--components=secrets",
                                         "--unlock"], stdin=subprocess.PIPE, stdout=log, stderr=log, env=env)
        self.keyring.stdin.write(b"test")
        self.keyring.stdin.close()
        for _ in range(100):
            owner = subprocess.run(["gdbus", "call", "--address", self.address, "--dest", "org.freedesktop.DBus",
                                    "--object-path", "/org/freedesktop/DBus", "--method",
                                    "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"],
                                   capture_output=True, text=True)
            if "true" in owner.stdout:
                break
            time.sleep(0.1)
        time.sleep(0.5)  # the login collection appears just after the name

    def close(self):
        for process in (self.keyring, self.bus):
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class Issuer(http.server.BaseHTTPRequestHandler):
    """The device-code endpoints of the sign-in issuer: a code, then "not yet" for ever."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path.endswith("/deviceauth/usercode"):
            body = json.dumps({"device_auth_id": "device-1", "user_code": "ABCD-EFGH", "interval": "5"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
        else:
            body = b'{"error": "authorization_pending"}'
            self.send_response(403)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Side:
    def __init__(self, name, codex, scratch, keyring, helper, issuer):
        self.name, self.codex, self.scratch, self.keyring, self.helper = name, codex, scratch, keyring, helper
        self.issuer = issuer
        self.count = 0

    def home(self, scenario, store="keyring", credentials=None, fake=None):
        self.count += 1
        home = os.path.join(self.scratch, f"{self.name}{self.count}", "home")
        work = home + "-work"
        os.makedirs(home, mode=0o700)
        os.makedirs(work, mode=0o700)
        with open(os.path.join(home, "config.toml"), "w") as config:
            config.write(f'cli_auth_credentials_store = "{store}"\n[analytics]\nenabled = false\n')
        if fake and self.name == "fake":  # what only the fake needs told (the real one has the network's word)
            with open(os.path.join(home, "fake-codex.json"), "w") as scenario_file:
                json.dump(fake, scenario_file)
        if credentials == "keyring":
            self.plant(home)
        elif credentials == "unreadable":
            subprocess.run([self.helper, "put", home], input="not json", text=True, check=True,
                           env={"DBUS_SESSION_BUS_ADDRESS": self.keyring.address})
        elif credentials == "file":
            with open(os.path.join(home, "auth.json"), "w") as auth:
                auth.write(self.record())
            os.chmod(os.path.join(home, "auth.json"), 0o600)
        return home, work

    def record(self):
        return subprocess.run([self.helper, "record", json.dumps(PLANTED)], capture_output=True, text=True,
                              check=True).stdout.strip()

    def plant(self, home):
        subprocess.run([self.helper, "put", home], input=self.record(), text=True, check=True,
                       env={"DBUS_SESSION_BUS_ADDRESS": self.keyring.address})

    def state(self, home):
        """Where the sign-in is after the run: the keyring item and auth.json, present or absent."""
        item = subprocess.run([self.helper, "get", home], capture_output=True, text=True,
                              env={"DBUS_SESSION_BUS_ADDRESS": self.keyring.address})
        file = os.path.exists(os.path.join(home, "auth.json"))
        return (f"after: keyring item {'present' if item.returncode == 0 else 'absent'}, "
                f"auth.json {'present' if file else 'absent'}")

    def environment(self, home, bus):
        env = {"PATH": os.environ["PATH"], "HOME": os.path.join(self.scratch, "user-home"), "LANG": "C.UTF-8",
               "TMPDIR": os.environ.get("TMPDIR", "/tmp"), "CODEX_HOME": home}
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.keyring.address
            env["XDG_RUNTIME_DIR"] = self.keyring.runtime
        if self.issuer:
            env["CODEX_APP_SERVER_LOGIN_ISSUER"] = self.issuer
        return env

    def app_server(self, home, work, steps, bus=True, store="keyring"):
        """Sends each step's line, then collects what arrives for its pause (default 1.5 s)."""
        lines = []
        process = subprocess.Popen([self.codex, "app-server", "--listen", "stdio://"] + overrides(work, store),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   env=self.environment(home, bus), cwd=work)
        os.set_blocking(process.stdout.fileno(), False)
        pending = b""

        def collect(seconds):
            nonlocal pending
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                ready, _, _ = select.select([process.stdout], [], [], 0.05)
                if not ready:
                    continue
                data = process.stdout.read()
                if not data:
                    return
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    lines.append(line.decode(errors="replace"))

        for step in steps:
            line, pause = step if isinstance(step, tuple) else (step, 1.5)
            lines.append(">> " + line)
            process.stdin.write((line + "\n").encode())
            process.stdin.flush()
            collect(pause)
        process.kill()
        process.wait()
        return lines

    def exec_run(self, home, work, bus=True, limit=30, model="gpt-5.6-luna"):
        """A one-shot run with the executor's arguments; lines past the limit are cut, times to 5 s."""
        arguments = [self.codex, "exec", "--ignore-user-config", "--ignore-rules", "--ephemeral",
                     "--skip-git-repo-check", "--sandbox", "read-only", "--json", "--color", "never", "--cd", work,
                     "--model", model] + overrides(work) + ["Reply with exactly OK. Do not use any tools."]
        start = time.monotonic()
        process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.environment(home, bus), cwd=work)
        os.set_blocking(process.stdout.fileno(), False)
        lines, pending = [], b""
        while time.monotonic() - start < limit:
            ready, _, _ = select.select([process.stdout], [], [], 0.1)
            if not ready:
                if process.poll() is not None:
                    break
                continue
            data = process.stdout.read()
            if not data:
                break
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                lines.append(f"[{5 * round((time.monotonic() - start) / 5):>3} s] " + line.decode(errors="replace"))
        try:  # the end of its output comes just before its exit
            process.wait(max(0.0, min(5.0, limit - (time.monotonic() - start))))
        except subprocess.TimeoutExpired:
            pass
        if process.poll() is None:
            process.kill()
            lines.append(f"(still running after {limit} s: killed)")
        else:
            lines.append(f"exit status {process.returncode}")
        process.wait()
        errors = [line for line in process.stderr.read().decode(errors="replace").splitlines()
                  if not re.match(r"^(\x1b\[\d+m)?\d{4}-\d\d-\d\dT", line) and not line.startswith("WARNING:")
                  and not line.startswith("  ")]
        return lines + ["stderr: " + line for line in errors]


def initialize():
    return json.dumps({"id": 1, "method": "initialize", "params": CLIENT})


def scenarios(with_network):
    read = '{"id":2,"method":"account/read","params":{"refreshToken":false}}'
    limits = '{"id":3,"method":"account/rateLimits/read"}'
    logout = '{"id":4,"method":"account/logout","params":{}}'
    start = '{"id":5,"method":"account/login/start","params":{"type":"chatgptDeviceCode"}}'
    protocol = [
        '{"id":0,"method":"account/read","params":{"refreshToken":false}}', initialize(),
        '{"method":"initialized","params":{}}',
        '{"id":"s1","method":"initialize","params":{"clientInfo":{"name":"corvane_local","version":"0.1.0"}}}',
        '{"id":2,"method":"account/frobnicate","params":{}}', '{"id":3,"method":"account/read"}',
        '{"id":4,"method":"account/login/start","params":{"type":"bogus"}}',
        '{"id":5,"method":"account/login/cancel","params":{}}',
        '{"id":6,"method":"account/login/cancel","params":{"loginId":"not-a-uuid"}}',
        '{"id":7,"method":"account/login/cancel","params":{"loginId":"123e4567-e89b-42d3-a456-426614174000"}}',
        "this is not json", read, limits, logout]
    # (title, kind, home options, run options, steps or exec options)
    yield ("protocol errors, signed out, no Secret Service", "app", {}, {"bus": False}, protocol)
    yield ("keyring store, nothing stored, offline, a sign-in left pending", "app",
           {"fake": {"deviceCode": {"outcome": "pending"}}}, {}, [initialize(), read, limits, start, logout])
    yield ("keyring store, credentials in the keyring item, offline", "app",
           {"credentials": "keyring", "fake": {"network": "offline"}}, {}, [(initialize(), 2.5), read, limits, logout])
    yield ("keyring store, credentials only in auth.json", "app", {"credentials": "file"}, {},
           [initialize(), read, limits, logout])
    yield ("file store, credentials in auth.json, offline", "app",
           {"store": "file", "credentials": "file", "fake": {"network": "offline"}}, {"store": "file"},
           [(initialize(), 2.5), read, limits, logout])
    yield ("keyring store, an unreadable keyring item", "app", {"credentials": "unreadable"}, {},
           [initialize(), read, limits, logout])
    yield ("keyring store, credentials in the keyring item, no Secret Service", "app", {"credentials": "keyring"},
           {"bus": False}, [initialize(), read, limits, logout])
    yield ("keyring store, a sign-in left pending, then sign-out", "app",
           {"fake": {"deviceCode": {"outcome": "pending"}}}, {},
           [initialize(), start, logout, '{"id":6,"method":"account/read","params":{"refreshToken":false}}'])
    yield ("exec, signed in (keyring item), offline", "exec", {"credentials": "keyring",
                                                               "fake": {"network": "offline"}}, {}, {})
    for model in ("gpt-5.5", "gpt-5.4-mini"):
        yield (f"exec, signed in (keyring item), offline, model {model}", "exec",
               {"credentials": "keyring", "fake": {"network": "offline"}}, {}, {"model": model})
    yield ("exec, keyring store, no Secret Service", "exec", {"credentials": "keyring"}, {"bus": False}, {})
    yield ("exec, signed out, offline", "exec", {"fake": {"network": "offline"}}, {}, {"limit": 50})


def normalise(text, scratch):
    text = re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "<uuid>", text)
    text = re.sub(r'"emittedAtMs":\d+', '"emittedAtMs":<ms>', text)
    text = re.sub(re.escape(scratch) + r"/(fake|real)\d+/home", "<home>", text)
    text = re.sub(r'"serverName":"[^"]*"', '"serverName":<host>', text)
    text = re.sub(r"http://127\.0\.0\.1:\d+", "<issuer>", text)
    text = re.sub(r"failed to deserialize CLI auth from keyring: [^\"]*", "failed to deserialize CLI auth from "
                  "keyring: <the JSON parser's complaint>", text)
    text = re.sub(r"failed to spawn code-mode host /\S+/codex-code-mode-host", "failed to spawn code-mode host "
                  "<runtime directory>/codex-code-mode-host", text)
    return text


def main():
    arguments = sys.argv[1:]
    with_network = bool(arguments) and arguments[0] == "--with-network"
    if with_network:
        arguments = arguments[1:]
    if len(arguments) != 2:
        print("usage: compare-with-real.sh [--with-network] FAKE-CODEX REAL-CODEX", file=sys.stderr)
        return 2
    fake, real = (os.path.abspath(path) for path in arguments)
    helper = os.path.join(os.path.dirname(fake), "codex-keyring-item")
    if not os.access(helper, os.X_OK):
        print(f"compare-with-real: needs {helper} (the codex-keyring-item target)", file=sys.stderr)
        return 2
    scratch = tempfile.mkdtemp(prefix="codex-compare-")
    output = tempfile.mkdtemp(prefix="codex-compare-out-")
    keyring = Keyring(scratch)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Issuer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    issuer = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        for name, codex in (("fake", fake), ("real", real)):
            side = Side(name, codex, scratch, keyring, helper, issuer)
            os.makedirs(os.path.join(scratch, "user-home"), exist_ok=True)
            version = subprocess.run([codex, "--version"], capture_output=True, text=True).stdout.strip()
            report = [f"# {version}"]
            for title, kind, home_options, run_options, steps in scenarios(with_network):
                report.append(f"\n## {title}")
                home, work = side.home(title, **home_options)
                if kind == "app":
                    report += side.app_server(home, work, steps, **run_options)
                else:
                    report += side.exec_run(home, work, **run_options, **steps)
                report.append(side.state(home))
            with open(os.path.join(output, name + ".txt"), "w") as out:
                out.write(normalise("\n".join(report), scratch) + "\n")
    finally:
        server.shutdown()
        keyring.close()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"Transcripts: {output}/fake.txt and {output}/real.txt")
    difference = subprocess.run(["diff", "-u", os.path.join(output, "fake.txt"), os.path.join(output, "real.txt")])
    if difference.returncode == 0:
        print("No difference.")
    return difference.returncode


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(main())
