"""Which recorded values are secrets, and what is stored in their place.

A value is a secret when the name it is stored under (a local variable, a dict key, a header)
has a sensitive word in it, or when its text has the shape of a well-known credential whatever
its name (see :func:`looks_secret`). Names are compared on their word parts,
case-insensitively: "db_password", "dbPassword" and "DB-PASSWORD" all contain the part
"password", while "tokenizer" does not contain "token". A part matches in the plural too
("tokens", "api_keys"). A pattern of several parts ("api_key") matches those parts in a row. A
part that ends with a pattern's words run together matches too: "csrftoken", "userpassword",
"sessionid" (the usual cookie and field names).

In place of a secret, a *redaction marker* is stored: its type and length, never its content::

    {"__type__": "builtins.str", "__len__": 24, "__redacted__": True}

("__len__" is None for a value whose length is not known without running its own code).

The patterns are the process's: :func:`configure` also hands them to the engine's native
serialiser, which applies the same rules.
"""

import re

from vesk import _vesk

__all__ = [
    "DEFAULT_PATTERNS",
    "MARKER_KEY",
    "configure",
    "patterns",
    "is_secret_name",
    "marker",
    "is_marker",
    "looks_secret",
    "marker_text",
    "redacted_arguments",
    "redacted_inside",
    "REDACTED",
]

# The usual names of secrets in code, configuration and HTTP headers.
DEFAULT_PATTERNS = (
    "password", "passwd", "secret", "token", "api_key", "apikey", "authorization", "cookie",
    "session", "session_id", "secret_key", "private_key", "credentials",
)
MARKER_KEY = "__redacted__"

# Word parts of a name: runs of capitals before a capitalised word ("HTTPHeader" -> HTTP,
# Header), capitalised or lower-case words, and digits. Anything else separates parts.
_PARTS = re.compile(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+")

_active = tuple(DEFAULT_PATTERNS)
_compiled = None


def _parts(name):
    return [part.lower() for part in _PARTS.findall(name)]


def _compile(pattern_list):
    return tuple(tuple(parts) for parts in (_parts(p) for p in pattern_list) if parts)


def configure(redact=(), keep=()):
    """Sets the process's patterns: the defaults, plus those in redact, minus those in keep.
    Patterns are names compared on their word parts ("api_key" and "apiKey" are one pattern)."""
    global _active, _compiled
    kept = {tuple(_parts(p)) for p in keep}
    merged = [p for p in (*DEFAULT_PATTERNS, *redact) if tuple(_parts(p)) not in kept]
    _active = tuple(dict.fromkeys(merged))
    _compiled = _compile(_active)
    _vesk.set_redaction(_compiled)
    return _active


def patterns():
    """The patterns in force, as configured."""
    return _active


def is_secret_name(name):
    """Whether a value stored under name (a str) is a secret."""
    global _compiled
    if _compiled is None:
        _compiled = _compile(_active)
    parts = _parts(name)
    for pattern in _compiled:
        # A part that runs the pattern's words together at its end: "csrftoken", "userpassword",
        # "sessionid" for "session id", as the usual cookie and field names do.
        joined = "".join(pattern)
        if any(part.endswith(joined) or (part.endswith("s") and part[:-1].endswith(joined))
               for part in parts):
            return True
        n = len(pattern)
        for i in range(len(parts) - n + 1):
            if all(_part_matches(part, wanted) for part, wanted in zip(parts[i:i + n], pattern)):
                return True
    return False


def _part_matches(part, wanted):
    return part == wanted or (len(part) == len(wanted) + 1 and part[-1] == "s" and part.startswith(wanted))


_SIZED = (str, bytes, bytearray, list, tuple, dict, set, frozenset)


def marker(value):
    """The redaction marker stored in place of value."""
    from vesk.serialize import _safe_str, _type_name  # which imports this module

    t = type(value)
    length = None
    for base in _SIZED:
        if issubclass(t, base):
            length = base.__len__(value)
            break
    return {"__type__": _safe_str(_type_name(t)), "__len__": length, MARKER_KEY: True}


def marker_text(value):
    """How a marker reads where values are shown: "<redacted str, 24 chars>"."""
    type_name = value.get("__type__")
    if not isinstance(type_name, str):
        type_name = "<unknown type>"
    elif type_name.startswith("builtins."):
        type_name = type_name[len("builtins."):]
    length = value.get("__len__")
    if type(length) is not int:
        return f"<redacted {type_name}>"
    unit = _UNITS.get(type_name, "long")
    return f"<redacted {type_name}, {length} {unit}>"


_UNITS = {"str": "chars", "bytes": "bytes", "bytearray": "bytes", "list": "items", "tuple": "items",
          "dict": "items", "set": "items", "frozenset": "items"}


# Shapes of credentials recognised whatever their name. Each is unmistakable and costs little to
# rule out; the engine checks every str it records against them.
#
# - A PEM block of a private key ("-----BEGIN RSA PRIVATE KEY-----", "...OPENSSH PRIVATE KEY...",
#   "...PGP PRIVATE KEY BLOCK..."), anywhere in the first SHAPE_SCAN characters of a text: key
#   files are read whole into variables, and a certificate's block (public) is not redacted.
# - An HTTP credential: "Bearer <token>" or "Basic <token>" (the scheme in any case), the token
#   at least 8 characters of the token68 alphabet and nothing after it: how authorization headers
#   are passed around, while prose that starts with "Basic " has spaces in it.
# - A JSON Web Token: three or more base64url segments separated by dots, the first starting
#   "eyJ" (the encoding of '{"'), 20 characters at least: session cookies and API tokens.
# - A URL with a password in it ("postgres://app:pa55@db/prod"), in the first SHAPE_SCAN
#   characters: a "://" followed by user, ":", a password of one character at least and "@",
#   before any of "/?#" or whitespace. How databases and brokers are named in settings, under
#   names ("database_url", "dsn") that say nothing of the password they hold. A password that is
#   REDACTED is one taken out already (redacted_inside), and no secret.
#
# Vendors' key prefixes are left out: there are many, they change, and the names of the variables
# that hold such keys ("api_key", "token") are redacted already.
SHAPE_MIN = 14  # no shape fits in fewer characters
SHAPE_SCAN = 64 * 1024  # where PEM blocks and URLs are looked for; what lies beyond is never kept whole
_PEM_BEGIN = "-----BEGIN "
_PEM_LABEL_ENDS = ("PRIVATE KEY", "PRIVATE KEY BLOCK")
_TOKEN68 = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~+/=")
_BASE64URL_DOT = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.")
_AUTH_SCHEMES = ("bearer", "basic")
_AUTH_TOKEN_MIN = 8
_JWT_MIN = 20


def looks_secret(text):
    """Whether a str has the shape of a credential (see above), whatever its name."""
    n = len(text)
    if n < SHAPE_MIN:
        return False
    first = text[0]
    if first in "Bb" and _is_authorization(text):
        return True
    if first == "e" and n >= _JWT_MIN and text.startswith("eyJ") and _is_jwt(text):
        return True
    return _has_private_pem(text) or _has_url_password(text)


def _is_authorization(text):
    for scheme in _AUTH_SCHEMES:
        size = len(scheme)
        # Compared on ASCII letters only: str.lower() would fold other characters into them.
        if "".join(chr(ord(c) | 0x20) if "A" <= c <= "Z" else c for c in text[:size]) != scheme:
            continue
        rest = text[size:]
        token = rest.lstrip(" ")
        if len(token) == len(rest):
            return False  # no space after the scheme
        return len(token) >= _AUTH_TOKEN_MIN and all(c in _TOKEN68 for c in token)
    return False


def _is_jwt(text):
    return text.count(".") >= 2 and all(c in _BASE64URL_DOT for c in text)


def _has_url_password(text):
    scanned = text[:SHAPE_SCAN]
    at = scanned.find("://")
    while at >= 0:
        colon = -1
        for i in range(at + 3, len(scanned)):
            c = scanned[i]
            if c == "@":
                if 0 <= colon < i - 1 and scanned[colon + 1:i] != REDACTED:
                    return True
                break
            if c in _URL_USER_ENDS:
                break
            if c == ":" and colon < 0:
                colon = i
        at = scanned.find("://", at + 3)
    return False


_URL_USER_ENDS = frozenset("/?# \t\r\n")
# What stands in a text for a secret taken out of it.
REDACTED = "[redacted]"


def _has_private_pem(text):
    scanned = text[:SHAPE_SCAN]
    at = scanned.find(_PEM_BEGIN)
    while at >= 0:
        label_at = at + len(_PEM_BEGIN)
        end = scanned.find("-----", label_at)
        if end < 0:
            return False
        if scanned[label_at:end].endswith(_PEM_LABEL_ENDS):
            return True
        at = scanned.find(_PEM_BEGIN, end)
    return False


def is_marker(value):
    """Whether a decoded value is a redaction marker."""
    return type(value) is dict and value.get(MARKER_KEY) is True and "__type__" in value


configure()  # the defaults, for the native serialiser as well


# An option whose name is a secret's ("--password X", "--api-key=X", "-token X") and an
# assignment of one ("PASSWORD=X").
_OPTION = re.compile(r"(-{1,2}([A-Za-z][\w-]*))(=.*)?", re.S)
_ASSIGNMENT = re.compile(r"([A-Za-z_][\w-]*)=.*", re.S)
# A URL's password: scheme://user:PASSWORD@host, as looks_secret finds it, up to the last "@"
# before the host ends: a password may hold an "@" of its own ("a:p@ss@host").
_URL_PASSWORD = re.compile(r"(://[^/?#@:\s]*:)[^/?#\s]+(@)")
# A private key's PEM block, from its first line to its last (or to the end of the text).
_PRIVATE_PEM = re.compile(r"-----BEGIN ([^-]*PRIVATE KEY(?: BLOCK)?)-----.*?(?:-----END \1-----|\Z)", re.S)


def redacted_arguments(arguments):
    """A command line as traces store it: the value of an option or assignment with a secret
    name, a URL's password and an argument shaped like a credential as "[redacted]"."""
    out = []
    hide_next = False
    for argument in arguments:
        argument = str(argument)
        if hide_next:
            out.append(REDACTED)
            hide_next = False
            continue
        option = _OPTION.fullmatch(argument)
        if option is not None and is_secret_name(option.group(2)):
            if option.group(3) is None:
                out.append(argument)
                hide_next = True
            else:
                out.append(f"{option.group(1)}={REDACTED}")
            continue
        assignment = _ASSIGNMENT.fullmatch(argument)
        if assignment is not None and is_secret_name(assignment.group(1)):
            out.append(f"{assignment.group(1)}={REDACTED}")
            continue
        without_password, replaced = _URL_PASSWORD.subn(rf"\g<1>{REDACTED}\g<2>", argument)
        out.append(without_password if replaced else REDACTED if looks_secret(argument) else argument)
    return out


def redacted_inside(text):
    """text with the secrets it holds somewhere inside taken out, each as "[redacted]" (a URL's
    password, a private key's PEM block), and the rest kept; "[redacted]" alone when what is left
    still has a credential's shape (a text that is one whole). For a text that names something,
    such as a test's node id with a URL among its parameters: the serialisers store a str of a
    credential's shape as a marker, and the name would be lost with the secret."""
    if len(text) < SHAPE_MIN:
        return text
    kept = _PRIVATE_PEM.sub(REDACTED, _URL_PASSWORD.sub(rf"\g<1>{REDACTED}\g<2>", text))
    return REDACTED if looks_secret(kept) else kept
