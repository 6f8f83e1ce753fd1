"""The vexaServer child process of a soak: its root, start, /proc samples and stop."""

import os
import resource
import shutil
import signal
import socket
import subprocess
import time

# Variables of the caller's environment that would change the server under test.
SERVER_VARIABLES = ("VEXA_ADDR", "VEXA_PORT", "VEXA_SERVER_ROOT", "VEXA_LOG_DIR", "VEXA_LOG_LEVEL",
                    "VEXA_MAX_PIPELINE_THREAD_COUNT", "DIR_PIPELINES_BASE")

# What SIGINT's handler ends the server with (docs/decisions.md).
SIGINT_STATUS = 254


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def describe_status(code):
    """Popen's return code in words: a negative one is the signal that ended the process."""
    if code is None:
        return "running"
    if code < 0:
        return f"killed by signal {signal.Signals(-code).name}"
    return f"exit status {code}"


class Server:
    def __init__(self, binary, source_root, work, workers, log_level, fd_limit=None):
        self.root = os.path.join(work, "server")
        os.makedirs(self.root)
        for name in ("jsonSchema.txt", "vexaServerConfig.cfg"):
            shutil.copy(os.path.join(source_root, "config", name), self.root)
        self.binary = binary
        self.port = free_port()
        self.output = os.path.join(work, "server.out")
        self.log_dir = os.path.join(work, "logs")
        self.fd_limit = fd_limit
        self.env = {k: v for k, v in os.environ.items() if k not in SERVER_VARIABLES}
        self.env.update({"VEXA_SERVER_ROOT": self.root, "VEXA_ADDR": "127.0.0.1", "VEXA_PORT": str(self.port),
                         "VEXA_LOG_DIR": self.log_dir, "VEXA_LOG_LEVEL": log_level,
                         "VEXA_MAX_PIPELINE_THREAD_COUNT": str(workers)})
        self.process = None

    def _limit_descriptors(self):
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.fd_limit, self.fd_limit))

    def start(self, timeout=30):
        """Starts the server; True once its port accepts connections."""
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen(
                [self.binary, "-c", os.path.join(self.root, "vexaServerConfig.cfg")], env=self.env, stdout=out,
                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                preexec_fn=self._limit_descriptors if self.fd_limit else None)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    @property
    def pid(self):
        return self.process.pid

    def exited(self):
        return self.process.poll() is not None

    def sample(self):
        """Descriptors, resident memory (KiB), threads and CPU seconds; None once the process is gone."""
        try:
            fds = len(os.listdir(f"/proc/{self.pid}/fd"))
            with open(f"/proc/{self.pid}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            with open(f"/proc/{self.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, ValueError):
            return None
        ticks = os.sysconf("SC_CLK_TCK")
        return {"fds": fds, "rss_kib": int(status["VmRSS"].split()[0]), "threads": int(status["Threads"]),
                "cpu_s": (int(fields[11]) + int(fields[12])) / ticks}

    def stop(self, timeout=15):
        """SIGINT, then SIGKILL if it lingers; the return code and whether SIGINT was enough."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                return self.process.returncode, False
        return self.process.returncode, True

    def output_text(self):
        with open(self.output, "rb") as f:
            return f.read().decode(errors="replace")
