"""Secrets kept out of traces: which names and shapes are redacted, the marker stored in their
place, the same bytes from the native serialisers as from their reference, and the patterns a
process sets."""

import collections
import dataclasses

import msgpack
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vesk import serialize
from vesk.filters import secrets

FORMS = {
    "full": (serialize.dump_msgpack, serialize._dump_msgpack_py),
    "lightweight": (serialize.dump_msgpack_lightweight_repr, serialize._dump_msgpack_lightweight_repr_py),
}
PEM = ("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
       "-----END OPENSSH PRIVATE KEY-----\n")
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"


def marker(type_name, length):
    return {"__type__": type_name, "__len__": length, "__redacted__": True}


def dumped(value, form="full"):
    native, reference = FORMS[form]
    data = native(value)
    assert data == reference(value)
    return serialize.load_msgpack(data)


@pytest.mark.parametrize("name, secret", [
    ("password", True), ("db_password", True), ("dbPassword", True), ("DB-PASSWORD", True),
    ("passwords", True), ("api_key", True), ("apiKey", True), ("APIKey", True), ("x-api-key", True),
    ("api_keys", True), ("apikey", True), ("HTTPAuthorization", True), ("Set-Cookie", True),
    ("sessionId", True), ("client_secret", True), ("private_key_pem", True), ("token2", True),
    ("tokenizer", False), ("key", False), ("api", False), ("passage", False), ("sessionless", False),
    ("user", False), ("monkey", False), ("", False), ("_", False), ("émot_token", True),
    # Words run together, as the usual cookie and field names are.
    ("sessionid", True), ("csrftoken", True), ("accesstoken", True), ("authtoken", True),
    ("userpassword", True), ("secretkey", True), ("refreshTokens", True), ("privatekey", True),
    ("tokenizers", False), ("sessions_count", True), ("keyboard", False),
])
def test_names(name, secret):
    assert secrets.is_secret_name(name) is secret
    # The native serialiser decides alike: the value under that key is a marker or whole.
    assert dumped({name: "value"})[name] == (marker("builtins.str", 5) if secret else "value")


@pytest.mark.parametrize("text, secret", [
    (PEM, True), ("config:\n" + PEM.replace("OPENSSH ", ""), True),
    ("é" + PEM, True), ("😀" + PEM, True),  # texts stored in 2 and 4 bytes a character
    ("-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF\n", True),
    ("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", False),
    ("-----BEGIN RSA PRIVATE KEY", False),  # no end to its label
    ("x" * (64 * 1024) + PEM, False),  # beyond where blocks are looked for
    ("Bearer abcdefgh12345", True), ("bearer  abc.DEF-ghi_jkl~+/==", True), ("BASIC dXNlcjpwYXNz", True),
    ("Basic auth is nice", False), ("Bearer abc", False), ("Bearerabcdefghijkl", False),
    ("Bearer abcdefgh12345 and more", False),
    (JWT, True), (JWT.split(".", 1)[0] + ".x", False), ("eyJ" + "a" * 30, False), ("eyJhbGciOi.J9.x y", False),
    ("postgres://app:pa55@db.example/prod", True), ("Ω redis://:pw@cache:6379/0", True),
    ("https://user@example.com/x", False), ("http://user:@host.example", False),
    ("postgres://app:[redacted]@db.example/prod", False), ("postgres://app:[redacted]x@db.example/prod", True),
    ("see https://example.com/a:b@c", False), ("ftp://a b:c@host.example", False),
    ("short", False), ("an ordinary sentence of some length", False),
])
def test_shapes(text, secret):
    assert secrets.looks_secret(text) is secret
    for form in FORMS:
        assert (dumped([text], form)[0] == marker("builtins.str", len(text))) is secret


PASSWORD = "hunter2"


def connect(user, password, *, api_key, **options):
    settings = {"db": {"host": "db.example", "auth": {"token": "t0k3n", "retries": 3}}}
    key_file = PEM
    header = "Bearer " + api_key
    return user


@pytest.mark.parametrize("lightweight", [False, True])
def test_recorded_secrets_are_redacted(recording, lightweight):
    with recording({"lightweight_repr": lightweight}) as host:
        connect("ada", PASSWORD, api_key="k" * 20, client_secret=b"\x00" * 16, timeout=5)
    trace = msgpack.unpackb(host.rust_profiler.build_trace(), strict_map_key=False)
    call, ret = [r for r in trace["frames_of_interest"] if r["co_name"] == "connect"]
    assert call["locals"] == {
        "user": "ada", "password": marker("builtins.str", 7), "api_key": marker("builtins.str", 20),
        "options": {"client_secret": marker("builtins.bytes", 16), "timeout": 5},
    }
    if not lightweight:  # the smaller budget cuts it, never to the token
        assert ret["locals"]["settings"] == {"db": {"host": "db.example", "auth": {
            "token": marker("builtins.str", 5), "retries": 3}}}
    assert "t0k3n" not in repr(ret)
    assert ret["locals"]["key_file"] == marker("builtins.str", len(PEM))
    assert ret["locals"]["header"] == marker("builtins.str", 27)
    assert ret["arg"] == "ada"


class Dict(dict):
    pass


class Str(str):
    pass


class Shown:
    """Counts its reprs: a secret's is never taken, asked for or not."""

    calls = 0

    def __repr__(self):
        Shown.calls += 1
        return "Shown()"


class Creds:
    __slots__ = ("user", "password")

    def __init__(self, user, password):
        self.user, self.password = user, password


class Holder:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class AuthError(Exception):
    def __init__(self, message, token):
        super().__init__(message)
        self.token = token


@dataclasses.dataclass
class Session:
    user: object
    session_id: object


Login = collections.namedtuple("Login", "user api_key")
Loud = type("Loud", (list,), {"__len__": lambda self: 1 / 0, "__repr__": lambda self: 1 / 0})


def name(value):
    # Ids must be the same in every process that collects them: no addresses.
    try:
        text = repr(value)[:60]
    except ZeroDivisionError:  # a repr that is never taken when recording
        return type(value).__name__
    return type(value).__name__ if " at 0x" in text else text


def nested(depth, inner):
    for _ in range(depth):
        inner = [inner]
    return inner


def cyclic():
    value = {"password": "x", "items": []}
    value["items"].append(value)
    return value


@pytest.mark.parametrize("value", [
    Dict(password=[1, 2], user="ada"), {Str("token"): Str("x"), "y": Str(JWT)},
    {f"k{i}": i for i in range(20)} | {"secret": "s"},  # beyond the lightweight form's items
    {"secret": "s"} | {f"k{i}": i for i in range(20)},
    {"a": {"b": {"c": {"d": {"e": {"password": "deep"}}}}}},  # beyond the lightweight depth
    {"password": "p" * 70000, "x": 1}, {"x": "y" * 70000, "cookies": ["c"]},  # beyond the text budget
    {JWT: 1, (PEM, 2): {"session": {1, 2}}}, cyclic(), [{"passwd": None}] * 300,
    {"token": memoryview(b"abc"), "secret": 10**30, "session": frozenset({1})},
    [{"password": 1}, nested(70, [1])], nested(15, {"password": [[1]]}), nested(16, {"password": [[1]]}),
    ("x" * 300 + PEM, Str("Bearer " + "z" * 300)), ["\udc80" + "x" * 70000],
    Creds("ada", "hunter2"), Holder(api_key=PEM, user=JWT), AuthError("no", "t0k3n"), Session("ada", Shown()),
    Login("ada", Loud([1])), {"password": Loud([1, 2])},
], ids=name)
def test_native_matches_reference(value):
    for native, reference in FORMS.values():
        for call_repr, scale in [(False, 1), (True, 3)]:
            assert native(value, call_repr=call_repr, value_scale=scale) == reference(
                value, call_repr=call_repr, value_scale=scale)


class Int(int):
    pass


class Backwards(list):
    def __iter__(self):
        return reversed(list(list.__iter__(self)))


class ItemsBackwards(dict):
    def items(self):
        return list(dict.items(self))[::-1]


# Secrets beside what is written each its own way (subclasses, sets, ints beyond 64 bits, objects
# and their fields), which the native serialiser must notice alike.
_names = st.sampled_from(["password", "user", "apiKey", "id", "sessions", JWT, "x"])
_leaves = st.one_of(st.integers(), st.none(), st.sampled_from(["ada", PEM, JWT, "Bearer abcdefgh12", "é" + PEM]),
                    st.text(max_size=20), st.builds(Str, st.sampled_from(["x", JWT])),
                    st.sampled_from([2**70, Int(3), bytearray(b"ab"), memoryview(b"cd"), frozenset({1}),
                                     msgpack.ExtType(1, b"e"), msgpack.Timestamp(1), Shown(), 1.5, b"f"]))
_values = st.recursive(_leaves, lambda children: st.one_of(
    st.lists(children, max_size=20), st.lists(children, max_size=4).map(tuple),
    st.lists(children, max_size=4).map(Backwards),
    st.dictionaries(_names, children, max_size=6), st.dictionaries(_names, children, max_size=3).map(Dict),
    st.dictionaries(_names, children, max_size=3).map(ItemsBackwards),
    st.dictionaries(_names.filter(str.isidentifier), children, max_size=4).map(lambda fields: Holder(**fields)),
    st.builds(Creds, children, children), st.builds(AuthError, children, children),
    st.builds(Session, children, children), st.builds(Login, children, children),
), max_leaves=60)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(_values, st.booleans(), st.sampled_from([1, 3]))
def test_native_matches_reference_with_secrets_anywhere(value, call_repr, scale):
    for native, reference in FORMS.values():
        assert native(value, call_repr=call_repr, value_scale=scale) == reference(
            value, call_repr=call_repr, value_scale=scale)


@pytest.mark.parametrize("value, expected", [
    (Creds("ada", "hunter2"), {"__type__": f"{__name__}.Creds", "__fields__": {
        "user": "ada", "password": marker("builtins.str", 7)}}),
    (Holder(api_key="hunter2", note=PEM), {"__type__": f"{__name__}.Holder", "__fields__": {
        "api_key": marker("builtins.str", 7), "note": marker("builtins.str", len(PEM))}}),
    (AuthError("denied", b"hunter2"), {"__type__": f"{__name__}.AuthError", "__args__": ["denied"],
                                        "__fields__": {"token": marker("builtins.bytes", 7)}}),
    (Session("ada", "hunter2"), {"__type__": f"{__name__}.Session", "__fields__": {
        "user": "ada", "session_id": marker("builtins.str", 7)}}),
    (Login("ada", Loud(["hunter2"])), {"__type__": f"{__name__}.Login", "__fields__": {
        "user": "ada", "api_key": marker(f"{__name__}.Loud", 1)}}),
    ({"token": Shown(), Str("password"): 7}, {"token": marker(f"{__name__}.Shown", None),
                                              "password": marker("builtins.int", None)}),
], ids=lambda value: type(value).__name__)
def test_fields_and_entries_with_secret_names(value, expected):
    for form in FORMS:
        # Asked for, an object's repr is its own (with what it shows); a dict's entries stay entries.
        for call_repr in (False, True) if type(value) is dict else (False,):
            Shown.calls = 0
            data = FORMS[form][0](value, call_repr=call_repr)
            assert serialize.load_msgpack(data) == expected and b"hunter2" not in data
            assert Shown.calls == 0  # the repr of a secret is not taken, even when reprs are


@pytest.mark.parametrize("depth", [3, 4, 5, 15, 16, 17, 40])
def test_nothing_of_a_secret_past_the_depth_bound(depth):
    value = nested(depth, {"password": "hunter2", "z": ["Bearer abcdefgh123"], "q": Dict(token=[1, 2])})
    for native, reference in FORMS.values():
        data = native(value)
        assert data == reference(value)
        assert b"hunter2" not in data and b"abcdefgh123" not in data


def test_configured_patterns_apply_to_both_serialisers():
    try:
        assert secrets.configure(redact=["ssn", "pin_code"], keep=["Session"]) == (
            *[p for p in secrets.DEFAULT_PATTERNS if p != "session"], "ssn", "pin_code")
        value = {"ssn": 1, "user_ssn": 2, "session": 3, "pinCode": 4, "pin": 5, "password": 6}
        for form in FORMS:
            assert {k for k, v in dumped(value, form).items() if secrets.is_marker(v)} == {
                "ssn", "user_ssn", "pinCode", "password"}
        secrets.configure(keep=secrets.DEFAULT_PATTERNS)
        assert dumped(value) == value  # no names: only shapes are redacted
        assert secrets.is_marker(dumped(PEM))
    finally:
        secrets.configure()
    assert secrets.patterns() == secrets.DEFAULT_PATTERNS and secrets.is_marker(dumped({"session": 1})["session"])


@pytest.mark.parametrize("value, text", [
    (marker("builtins.str", 24), "<redacted str, 24 chars>"),
    (marker("builtins.bytes", 3), "<redacted bytes, 3 bytes>"),
    (marker("builtins.dict", 2), "<redacted dict, 2 items>"),
    (marker("app.Token", 5), "<redacted app.Token, 5 long>"),
    (marker("builtins.int", None), "<redacted int>"),
])
def test_marker_text(value, text):
    from vesk.view import format_value
    from vesk.view.call import _lines

    assert secrets.marker_text(value) == text
    assert format_value({"k": value}) == f"{{'k': {text}}}" == _lines({"k": value}, 80)[0]


LOGIN = """
    def login(user, password, ssn, session):
        return user
"""


@pytest.mark.parametrize("entry", ["vesk run", "pytest --vesk", "vesk.enable"])
def test_names_added_and_kept_at_every_entry(tmp_path, entry):
    import subprocess
    import sys
    import textwrap

    from vesk import db

    database = tmp_path / "t.sqlite3"
    if entry == "vesk.enable":
        import vesk

        space = {}
        exec(compile(textwrap.dedent(LOGIN), str(tmp_path / "login.py"), "exec"), space)
        try:
            with vesk.enable(database, redact=["ssn"], keep=["session"]):
                space["login"]("ada", "hunter2", "123-45-6789", "s1")
        finally:
            secrets.configure()
    else:
        program = "prog.py" if entry == "vesk run" else "test_prog.py"
        (tmp_path / program).write_text(textwrap.dedent(LOGIN) + (
            "login('ada', 'hunter2', '123-45-6789', 's1')\n" if entry == "vesk run" else
            "def test_login():\n    login('ada', 'hunter2', '123-45-6789', 's1')\n"))
        command = (["-m", "vesk", "run", "--db", str(database), "--redact", "ssn", "--keep", "session"]
                   if entry == "vesk run" else
                   ["-m", "pytest", "-q", "-p", "no:cacheprovider", "--vesk", f"--vesk-db={database}",
                    "--vesk-redact", "ssn", "--vesk-keep", "session"])
        result = subprocess.run([sys.executable, *command, program], cwd=tmp_path, capture_output=True,
                                text=True, timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr
    trace_id = db.latest_trace_id(database)
    records = [r for part in db.load_trace_parts(database, trace_id)
               for r in msgpack.unpackb(part, strict_map_key=False)["frames_of_interest"]]
    call = next(r for r in records if r.get("co_name") == "login")
    assert call["locals"] == {"user": "ada", "password": marker("builtins.str", 7),
                              "ssn": marker("builtins.str", 11), "session": "s1"}
    if entry == "vesk run":
        shown = subprocess.run([sys.executable, "-m", "vesk", "show", "--db", str(database), "--call",
                                call["frame_id"]], cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert "password = <redacted str, 7 chars>" in shown.stdout and "hunter2" not in shown.stdout
        exported = subprocess.run([sys.executable, "-m", "vesk", "export", "--db", str(database), "-o", "-"],
                                  cwd=tmp_path, capture_output=True, text=True, timeout=120).stdout
        assert '"password":"<redacted str, 7 chars>"' in exported and "hunter2" not in exported


@pytest.mark.parametrize("arguments, stored", [
    (["app.py", "--password", "hunter2", "--user", "ada"], ["app.py", "--password", "[redacted]", "--user", "ada"]),
    (["app.py", "--api-key=k1", "-v"], ["app.py", "--api-key=[redacted]", "-v"]),
    (["app.py", "DB_PASSWORD=pw"], ["app.py", "DB_PASSWORD=[redacted]"]),
    (["app.py", "postgres://app:pa55@db/prod"], ["app.py", "postgres://app:[redacted]@db/prod"]),
    (["app.py", "Bearer abcdefghijklmnop"], ["app.py", "[redacted]"]),
    (["app.py", "--token"], ["app.py", "--token"]),
])
def test_command_lines_are_stored_redacted(tmp_path, arguments, stored):
    import subprocess
    import sys

    from vesk import db

    (tmp_path / "app.py").write_text("def main():\n    return 1\nmain()\n")
    database = tmp_path / "t.sqlite3"
    result = subprocess.run([sys.executable, "-m", "vesk", "run", "--db", str(database), *arguments],
                            cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    trace_id = db.latest_trace_id(database)
    [part] = [serialize.load_msgpack(p) for p in db.load_trace_parts(database, trace_id)]
    assert part["command_line_args"] == stored
    listed = subprocess.run([sys.executable, "-m", "vesk", "traces", "--db", str(database)], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120).stdout
    for secret in ("hunter2", "k1", "pa55", "abcdefghijklmnop", "=pw"):
        assert secret not in listed and secret not in str(part)


@pytest.mark.parametrize("form", FORMS)
def test_entries_named_in_bytes_are_redacted_as_the_environment_keeps_them(form, monkeypatch):
    import os

    value = {b"DB_PASSWORD": b"hunter2", b"HOME": b"/root"}
    assert dumped(value, form) == {b"DB_PASSWORD": marker("builtins.bytes", 7), b"HOME": b"/root"}
    monkeypatch.setattr(os, "environ", os._Environ({b"DB_PASSWORD": b"hunter2"}, os.environ.encodekey,
                                                   os.environ.decodekey, os.environ.encodevalue,
                                                   os.environ.decodevalue))
    assert b"hunter2" not in FORMS[form][0](os.environ)


@pytest.mark.parametrize("text, kept", [
    ("t.py::test_x[http://wiki:pedia@hatnote.com]", "t.py::test_x[http://wiki:[redacted]@hatnote.com]"),
    # A password up to the last "@" of its host; every URL's.
    ("t.py::test_x[postgres://a:p@ss@db/prod-x://b:q@h]", "t.py::test_x[postgres://a:[redacted]@db/prod-x://b:[redacted]@h]"),
    ("t.py::test_k[-----BEGIN RSA PRIVATE KEY-----\\nMIIB\\n-----END RSA PRIVATE KEY-----\\n-1]",
     "t.py::test_k[[redacted]\\n-1]"),
    ("t.py::test_k[-----BEGIN PRIVATE KEY-----\\nMIIB]", "t.py::test_k[[redacted]"),
    ("t.py::test_plain[https://user@example.com/a:b]", "t.py::test_plain[https://user@example.com/a:b]"),
    ("t.py::test_x[http://wiki:[redacted]@hatnote.com]", "t.py::test_x[http://wiki:[redacted]@hatnote.com]"),
    ("Bearer abcdefgh12345", "[redacted]"),  # a credential whole
])
def test_secrets_inside_a_text_are_redacted_and_the_rest_kept(text, kept):
    assert secrets.redacted_inside(text) == kept
    # What is left has no secret's shape: both serialisers store it whole.
    assert not secrets.looks_secret(kept)
    for form in FORMS:
        assert dumped({"nodeid": kept}, form) == {"nodeid": kept}


def test_a_test_whose_id_holds_a_secret_keeps_its_id_and_its_session(tmp_path):
    """A parameter such as a URL with a password makes the node id look like a credential: only
    the password is left out of the stored id, which `vesk traces`, `vesk show --test` and the
    viewer's list group with the other tests of its session."""
    import subprocess
    import sys
    import textwrap

    from vesk import db
    from vesk.ui import listing

    (tmp_path / "test_urls.py").write_text(textwrap.dedent("""
        import pytest

        def host(url):
            return url.split("//")[-1].rsplit("@", 1)[-1]

        @pytest.mark.parametrize("url", ["http://wiki:pedia@hatnote.com", "http://hatnote.com"])
        def test_host(url):
            assert host(url) == "hatnote.com"

        def test_other():
            pass
    """))
    database = str(tmp_path / "t.sqlite3")
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--vesk",
                             f"--vesk-db={database}", "test_urls.py"], cwd=tmp_path, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    secret_id = "test_urls.py::test_host[http://wiki:[redacted]@hatnote.com]"
    found = db.list_traces(database)
    assert sorted(s.test_nodeid for s in found) == sorted([
        secret_id, "test_urls.py::test_host[http://hatnote.com]", "test_urls.py::test_other"])
    assert all(s.test_outcome == "passed" and s.source == "pytest" for s in found)
    sessions = {session for _, session, _ in listing.listed(database)}
    assert len(sessions) == 1 and None not in sessions

    def vesk(*args):
        shown = subprocess.run([sys.executable, "-m", "vesk", *args, "--db", database], cwd=tmp_path,
                               capture_output=True, text=True, timeout=120)
        assert shown.returncode == 0, shown.stderr
        assert "pedia" not in shown.stdout + shown.stderr
        return shown.stdout

    assert secret_id in vesk("traces")
    # The id as pytest prints it finds the test as well as the id as stored.
    for pattern in ("test_urls.py::test_host[http://wiki:pedia@hatnote.com]", secret_id):
        shown = vesk("show", "--test", pattern)
        assert f"start_test {secret_id}\n" in shown and "test_urls.host(url=<redacted s" in shown
    stored = b"".join(part for s in found for part in db.load_trace_parts(database, s.trace_id))
    assert b"pedia" not in stored
