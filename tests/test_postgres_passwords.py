"""A database password goes to the server and nowhere else: URLs are read as libpq reads them,
whatever characters the password holds, and shown without it; the processes a recorded program
starts get it from an anonymous file in memory, which no end of the program leaves behind."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import urllib.parse

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vesk import db
from vesk.filters import db_password
from vesk.profiler import database

# Each password starts "S3c": what a shown URL must never hold.
SPECIAL_PASSWORD = "S3c#r?e[t]:y@z/w%q"


@pytest.mark.parametrize("url", [
    "postgresql://writer:S3c#ret@db/traces",
    "postgresql://writer:S3c?ret@db/traces?sslmode=require",
    "postgresql://writer:S3c[ret@db/traces",
    "postgresql://writer:S3c]ret@db:5433/traces",
    "postgresql://writer:S3c:ret@db/traces",
    "postgresql://writer:S3c%40ret@db/traces",
    "postgresql://writer:S3c%2Fret@db/traces",
    "postgresql://writer:S3c%25ret%3f@db/traces",
    "postgres://writer:S3c#r?e[t]:%40%2F@db,db2:5433/traces",
    "postgresql://writer@db/traces?password=S3c%23ret&sslmode=require",
    "postgresql://writer@db/traces?sslmode=require&pass%77ord=S3c#ret",
    "postgresql://writer:S3c-first@db/traces?password=S3c-wins",
    "postgresql:///traces?host=%2Ftmp%2Fsock&password=S3c&user=writer",
])
def test_a_password_is_hidden_as_libpq_reads_it(url):
    conninfo = pytest.importorskip("psycopg.conninfo")
    read = conninfo.conninfo_to_dict(url)
    password = read.pop("password")
    bare = db_password.hide_password(url)
    assert conninfo.conninfo_to_dict(bare) == read
    assert "S3c" not in bare and password not in bare
    assert db_password.shown(url) == bare == database(url) == db_password.hide_password(bare)
    assert db_password._conninfo(bare) == url


# What libpq needs escaped: "%" and white space everywhere, "@" and "/" in the user part, "&" and "="
# in a parameter.
_ANYWHERE = {c: f"%{ord(c):02X}" for c in "% \t\n\v\f\r"}
_IN_USER = str.maketrans({**_ANYWHERE, "@": "%40", "/": "%2F"})
_IN_PARAMETER = str.maketrans({**_ANYWHERE, "&": "%26", "=": "%3D"})


@settings(max_examples=300, deadline=None)
@given(rest=st.text(st.characters(codec="utf-8", exclude_characters="\x00"), min_size=1),
       as_parameter=st.booleans(),
       port=st.sampled_from(["", ":5433", ",db2:5434"]), query=st.sampled_from(["", "?sslmode=require"]))
def test_any_password_is_hidden_as_libpq_reads_it(rest, as_parameter, port, query):
    conninfo = pytest.importorskip("psycopg.conninfo")
    password = "S3c" + rest
    if as_parameter:
        url = f"postgresql://writer@db{port}/traces{query + '&' if query else '?'}password={password.translate(_IN_PARAMETER)}"
    else:
        url = f"postgresql://writer:{password.translate(_IN_USER)}@db{port}/traces{query}"
    read = conninfo.conninfo_to_dict(url)
    assert read.pop("password") == password
    bare = db_password.hide_password(url)
    assert "S3c" not in bare and conninfo.conninfo_to_dict(bare) == read
    assert db_password._conninfo(bare) == url


@pytest.mark.parametrize("url", [
    "postgresql://writer:S3c@ret@db/traces",  # libpq: password "S3c", host "ret@db"
    "postgresql://writer:S3c/ret@db/traces",  # libpq: host "writer", port "S3c"
    "postgresql://writer:S3c/r@e@t@db/traces?password=S3c",
])
def test_a_password_libpq_reads_otherwise_is_not_shown_either(url):
    """A bare "@" or "/" in a password makes libpq read part of it as the host, port or database:
    none of it is shown, and connections still read the URL as it was given."""
    bare = db_password.hide_password(url)
    assert bare == "postgresql://writer@db/traces"
    assert db_password._conninfo(bare) == url


def test_urls_without_a_password_are_shown_as_they_are():
    for url in ("postgresql://plain@db/traces?sslmode=require", "postgresql:///plain?host=%2Ftmp",
                "postgresql://db:5432/plain", "postgresql://[::1]:5432/plain", "postgres://"):
        assert db_password.hide_password(url) == url == db_password._conninfo(url)


def test_a_refused_connection_says_so_without_the_password(tmp_path):
    """What libpq says of a URL it cannot use (here: a port where the password's start is) is
    shown without any piece of the password."""
    for url in ("postgresql://writer:S3c/ret@db/traces", "postgresql://writer:S3c#ret@/traces?host=/nowhere"):
        result = subprocess.run([sys.executable, "-m", "vesk", "traces", "--db", url], cwd=tmp_path,
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 1 and "postgresql://writer@" in result.stderr
        assert "S3c" not in result.stderr


def test_a_failed_save_and_the_exit_log_name_the_database_without_the_password(tmp_path):
    (tmp_path / "prog.py").write_text(textwrap.dedent("""
        import logging, sys, vesk

        logging.basicConfig()

        def work():
            return 1

        with vesk.enable(db_path=sys.argv[1]) as profiler:
            work()
        print(profiler.db_path, flush=True)
    """))
    url = "postgresql://writer:S3c#r?e[t]:%40@/traces?host=%2Fnowhere&password=S3c"
    result = subprocess.run([sys.executable, "prog.py", url], cwd=tmp_path, capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "postgresql://writer@/traces?host=%2Fnowhere\n"
    assert "could not be saved in postgresql://writer@/traces?host=%2Fnowhere" in result.stderr
    assert "lost" in result.stderr and "S3c" not in result.stderr


@pytest.fixture
def special(postgres_server):
    """A database of a role whose password holds every character a URL gives a meaning to, and
    the URL that names it, written as libpq reads it: "@", "/" and "%" escaped, the rest bare."""
    import psycopg

    name = f"special{os.getpid()}_{next(postgres_server.databases)}"
    role = "vesk_special"
    with postgres_server.admin() as conn:
        try:
            conn.execute(f"CREATE ROLE {role} LOGIN PASSWORD '{SPECIAL_PASSWORD}'")
        except psycopg.errors.DuplicateObject:
            pass
        conn.execute(f"CREATE DATABASE {name} OWNER {role}")
    written = SPECIAL_PASSWORD.replace("%", "%25").replace("@", "%40").replace("/", "%2F")
    folder = urllib.parse.quote(postgres_server.folder, safe="")
    return f"postgresql://{role}:{written}@/{name}?host={folder}"


CHILD = """
import json, os, sys
fds = {n: os.readlink(f"/proc/self/fd/{n}") for n in os.listdir("/proc/self/fd")
       if os.path.exists(f"/proc/self/fd/{n}")}
print(json.dumps({"tag": sys.argv[1], "memfds": [n for n, target in fds.items() if "memfd:" in target],
                  "environ": open("/proc/self/environ", "rb").read().decode("latin-1"),
                  "cmdline": open("/proc/self/cmdline", "rb").read().decode("latin-1")}), flush=True)

def leaf(tag):
    return tag

leaf(sys.argv[1])
if sys.argv[1] == "execv":
    os.execv(sys.executable, [sys.executable, __file__, "replaced"])
"""

PROGRAM = """
import multiprocessing, os, subprocess, sys

def square(x):
    return x * x

if __name__ == "__main__":
    child = [sys.executable, "child.py"]
    subprocess.run(child + ["subprocess"], check=True)
    subprocess.run(child + ["posix_spawn"], check=True, close_fds=False)
    # A cleaned environment: empty, but for a sanitizer's runtime, which the engine built with it
    # needs preloaded.
    clean = {k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "ASAN_OPTIONS")}
    subprocess.run(child + ["cleaned"], check=True, env=clean)
    os.waitpid(os.posix_spawn(sys.executable, child + ["os.posix_spawn"], dict(os.environ)), 0)
    assert os.system(f"{sys.executable} child.py os.system") == 0
    subprocess.run(child + ["execv"], check=True)
    for method in ("spawn", "forkserver", "fork"):
        with multiprocessing.get_context(method).Pool(1) as pool:
            assert pool.map(square, [3]) == [9]
            pool.close()
            pool.join()
"""


def _calls(url, summaries, name):
    from vesk.serialize import load_msgpack

    found = []
    for summary in summaries:
        for part in db.iter_trace_parts(url, summary.trace_id):
            trace = load_msgpack(part)
            records = [*trace["frames_of_interest"], *(r for rs in trace["frames"].values() for r in rs)]
            found += [r for r in records if r.get("co_name") == name and r.get("event") == "call"]
    return found


@pytest.fixture
def short_tmp():
    """An empty folder for TMPDIR with a short path: the forkserver's socket lives there, and a
    socket's path is bounded (108 bytes), which a folder deep under pytest's may pass."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vt-", dir="/tmp"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def test_every_child_saves_into_the_server_and_sees_no_password(special, tmp_path, short_tmp):
    """The children of every way of starting one reach the server; none has the password in its
    environment or command line, nor the descriptor it came in; nothing is shown with it."""
    (tmp_path / "child.py").write_text(textwrap.dedent(CHILD))
    (tmp_path / "prog.py").write_text(textwrap.dedent(PROGRAM))
    env = dict(os.environ, TMPDIR=str(short_tmp))
    env.pop("PGPASSWORD", None)
    result = subprocess.run([sys.executable, "-m", "vesk", "run", "--db", special, "prog.py"], cwd=tmp_path,
                            env=env, capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stderr
    assert f"saved in {db_password.hide_password(special)}" in result.stderr
    reports = [json.loads(line) for line in result.stdout.splitlines()]
    tags = ["subprocess", "posix_spawn", "cleaned", "os.posix_spawn", "os.system", "execv", "replaced"]
    assert [r["tag"] for r in reports] == tags
    assert all(r["memfds"] == [] and "S3c" not in r["environ"] + r["cmdline"] for r in reports)

    summaries = db.list_traces(special)
    assert not any("S3c" in json.dumps([s.source, s.labels]) for s in summaries)
    assert sorted(r["locals"]["tag"] for r in _calls(special, summaries, "leaf")) == sorted(tags)
    assert len(_calls(special, summaries, "square")) == 3  # a worker of each start method
    stored = b"".join(p for s in summaries for p in db.iter_trace_parts(special, s.trace_id))
    assert b"S3c" not in stored
    assert os.listdir(short_tmp) == []

    wrong = special.replace("S3c", "S3x")
    refused = subprocess.run([sys.executable, "-m", "vesk", "run", "--db", wrong, "prog.py"], cwd=tmp_path,
                             env=env, capture_output=True, text=True, timeout=60)
    assert refused.returncode == 2 and "vesk_special@/" in refused.stderr
    assert "S3" not in refused.stderr and "%40" not in refused.stderr


def test_nothing_of_the_password_outlives_a_killed_parent(pg, tmp_path):
    """No file holds the password, before a child starts or after the program is killed; a child
    that outlives its parent still saves its trace."""
    (tmp_path / "orphan.py").write_text(textwrap.dedent("""
        import os, sys, time
        parent = os.getppid()
        print("child", flush=True)
        while os.getppid() == parent:
            time.sleep(0.02)

        def orphan():
            return 42

        orphan()
    """))
    (tmp_path / "prog.py").write_text(textwrap.dedent("""
        import subprocess, sys, time
        print("before", flush=True)
        sys.stdin.readline()
        subprocess.Popen([sys.executable, "orphan.py"], start_new_session=True)
        time.sleep(600)
    """))
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = dict(os.environ, TMPDIR=str(temporary))
    env.pop("PGPASSWORD", None)
    program = subprocess.Popen([sys.executable, "-m", "vesk", "run", "--db", pg.url, "prog.py"], cwd=tmp_path,
                               env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert program.stdout.readline() == "before\n"
        assert os.listdir(temporary) == []
        program.stdin.write("go\n")
        program.stdin.flush()
        assert program.stdout.readline() == "child\n"
        assert os.listdir(temporary) == []
    finally:
        program.send_signal(signal.SIGKILL)
        program.wait(timeout=30)
        program.stdin.close()
        program.stdout.close()
    assert os.listdir(temporary) == []
    deadline = time.monotonic() + 60
    while not _calls_of_orphan(pg.reader_url) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert _calls_of_orphan(pg.reader_url)
    assert os.listdir(temporary) == []


def _calls_of_orphan(url):
    try:
        summaries = db.list_traces(url)
    except FileNotFoundError:
        return []
    return _calls(url, [s for s in summaries if s.parent_trace_id is not None], "orphan")
